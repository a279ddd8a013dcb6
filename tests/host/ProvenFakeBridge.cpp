/*
 * Ties the fake Bridge and the environment variables to one new configuration directory.
 */
#include "host/ProvenFakeBridge.h"

#include "support/SealedEnvironment.h"

ProvenFakeBridge::ProvenFakeBridge(int audioPort)
{
    const auto config = SealedEnvironment::current().freshDirectory("config").getFullPathName().toStdString();
    bridge.becomeBridgeOf(config);
    environment.set("KELVORA_UDP_PORT", std::to_string(audioPort));
    // Must match the directory given to becomeBridgeOf, where the token file is.
    environment.set("KELVORA_CONFIG_DIR", config);
    environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));
}
