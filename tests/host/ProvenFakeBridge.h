// A fake Bridge that has proved it wrote the token file of a fresh
// configuration directory, and the environment that points a plug-in loaded
// from now on at it, its audio going to a port of the test's choosing: what a
// hosted instance needs before any audio leaves it.
#pragma once

#include "FakeBridge.h"
#include "support/Environment.h"

struct ProvenFakeBridge
{
    explicit ProvenFakeBridge(int audioPort);

    FakeBridge bridge;
    ScopedEnvironment environment;
};
