// The transport actions a session plays, read from their text:
//
//   play D        the transport plays for D
//   stop D        the transport stands still for D
//   locate T      the position moves to T; playing or not stays as it was
//   loop A B      the transport loops from A to B (B after A) and moves to A
//   loop off      the transport stops looping
//
// Actions are separated by ';' or new lines; blanks around them are ignored.
// A duration D is "<number>s" or "<number>ms"; a position T (and A, B) is
// "<number>s", seconds into the timeline, or a whole number, the bar of that
// number counted from 1 (its first beat).
#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

struct SessionAction
{
    enum class Kind
    {
        play,
        stop,
        locate,
        loop,
        loopOff,
    };

    // A point of the timeline: seconds, or the first beat of a bar (from 1).
    struct Position
    {
        bool isBar = false;
        double seconds = 0.0;
        int bar = 1;
    };

    Kind kind = Kind::play;
    double durationSeconds = 0.0; // play and stop
    Position target;              // locate, and the loop's start
    Position loopEnd;             // loop

    const char* name() const;
};

// The actions of the script, or nothing when any part of it is not one;
// `error` then says which.
std::optional<std::vector<SessionAction>> parseSessionScript(const juce::String& script, juce::String& error);
