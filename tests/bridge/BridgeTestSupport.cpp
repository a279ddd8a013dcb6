/*
 * Gives a test a private world and the input to put in it. BridgeWorld takes its directories from
 * the sealed environment and publishes them, with the fake Bridge's port, as environment
 * variables, so it has to exist before the processor that is to use them. The token file can be
 * rewritten while a processor runs, which is how tests change what the control loop reads. The
 * remaining helpers build texts that strain a JSON parser, and reach into a processor for its id
 * and parameters.
 */
#include "BridgeTestSupport.h"

#include "support/SealedEnvironment.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdio>
#include <thread>

TemporaryDirectory::TemporaryDirectory() : directory(SealedEnvironment::current().freshDirectory("bridge")) {}

TemporaryDirectory::~TemporaryDirectory() { directory.deleteRecursively(); }

BridgeWorld::BridgeWorld(FakeBridge& fakeBridge) : bridge(fakeBridge)
{
    environment.set("KELVORA_CONFIG_DIR", config.get().getFullPathName().toStdString());
    environment.set("KELVORA_CONTROL_PORT", std::to_string(bridge.port()));
    environment.set("KELVORA_RUNTIME_DIR", runtime.get().getFullPathName().toStdString());
    // libcurl reads this name in lower case only; a value inherited from the shell could name a
    // proxy for the plain HTTP requests.
    environment.unset("http_proxy");
}

void BridgeWorld::writeToken(const juce::String& token) const
{
    auto object = juce::DynamicObject::Ptr(new juce::DynamicObject());
    const juce::String nonce { "6e6f6e63652d6f662d746865206661" };
    object->setProperty("token", token);
    object->setProperty("pid", 4242);
    object->setProperty("nonce", nonce);
    // The fake learns the pair before the file appears: a loop already running may read the file
    // and send its request at once.
    bridge.proveToken(token.toStdString(), nonce.toStdString());
    writeTokenFile(juce::JSON::toString(juce::var(object.get())));
}

void BridgeWorld::writeTokenFile(const juce::String& content) const
{
    // JUCE fills a temporary file and then moves it into place, so a loop polling the file does
    // not read half of it.
    config.get().getChildFile("local-admin.json").replaceWithText(content);
}

std::vector<HostileJson> hiddenNestingTexts()
{
    // Repeats a part of several characters, which std::string's count constructor cannot: 12000
    // times the five characters of {"a": makes 60000.
    const auto repeat = [](const std::string& part, int times)
    {
        std::string text;
        for (int i = 0; i < times; ++i)
            text += part;
        return text;
    };

    // In the closers text, a scan that ignores single quotes goes from depth 1 down to -29999, and
    // the 30000 openers after it only bring it back to 1. The malformed UTF-8 text states its
    // length, 26, because a plain literal would end at its first NUL.
    return {
        { "single-quoted double quote", "['\"'," + std::string(60000, '[') },
        { "escaped single quote", "['\\'\"'," + std::string(60000, '[') },
        { "objects after a single-quoted quote", R"({"a":'"',"b":)" + repeat(R"({"a":)", 12000) },
        { "closers inside single quotes", "['" + std::string(30000, ']') + "'," + std::string(30000, '[') },
        // A lead byte whose sequence runs over a NUL: the framework's string
        // iteration stepped past the end of the text.
        { "malformed UTF-8 over a NUL", std::string("[1,2,{=\xef" "K\0\0``\0\0a\":[]iiii}]", 26) },
        { "lone continuation byte", "{\"token\":\"a\x80" "b\"}" },
        // 19 digits and more overflow the framework's 64-bit accumulator.
        { "overlong integer", R"({"listeners":18446744073709551616})" },
        { "overlong negative integer", R"({"token":"t","listeners":-9999999999999999999})" },
        { "overlong integer after whitespace", "[ 1234567890123456789012]" },
        // Ten significant exponent digits overflow its 32-bit exponent.
        { "overlong exponent", R"({"listeners":1e2147483648})" },
        { "overlong signed exponent", R"({"listeners":-2.5E-99999999999})" },
        { "exponent found by fuzzing", "[1,1,11111e1111116111111e11100-56,01111" },
        // After a '-' the parser takes any character as the first digit.
        { "digits after a minus and a bracket", R"({"nativeError":-)7777777777777777777777})" },
        { "digits after a minus and spaces", R"({"listeners":-  x9999999999999999999})" },
    };
}

std::string pluginIdOf(const KelvoraProcessor& processor)
{
    std::string id;
    for (auto byte : processor.instanceId)
    {
        // Two digits and the terminating NUL. The zero padding keeps two characters a byte, so 10
        // becomes "0a".
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        id += digits;
    }
    return id;
}

void setParameter(KelvoraProcessor& processor, const char* id, float normalisedValue)
{
    // The value runs from 0 to 1, not in the parameter's own unit, and the id has to be a
    // registered one, as the lookup gives null for others.
    processor.parameters.getParameter(id)->setValueNotifyingHost(normalisedValue);
}
