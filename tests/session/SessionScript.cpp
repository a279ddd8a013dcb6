// Reading a session's script into its actions.
#include "SessionScript.h"

namespace
{
// Accepts digits with at most one point: "1." and ".5" pass, while a sign, an exponent or a blank
// does not. With no point both searches give -1, so they still match.
bool isNumber(const juce::String& text)
{
    return text.isNotEmpty() && text.containsOnly("0123456789.") && text.indexOfChar('.') == text.lastIndexOfChar('.') && text != ".";
}

std::optional<double> durationOf(const juce::String& text)
{
    // "250ms" gives 0.25. It ends in "s" too, but the "s" test alone would be left with "250m",
    // which isNumber() refuses.
    if (text.endsWith("ms") && isNumber(text.dropLastCharacters(2)))
        return text.dropLastCharacters(2).getDoubleValue() / 1000.0;
    if (text.endsWith("s") && isNumber(text.dropLastCharacters(1)))
        return text.dropLastCharacters(1).getDoubleValue();
    return std::nullopt;
}

std::optional<SessionAction::Position> positionOf(const juce::String& text)
{
    SessionAction::Position position;
    // Six digits at most keep getIntValue() within an int. "0" and "1.5" fail here and, having no
    // "s", end as no position.
    if (text.containsOnly("0123456789") && text.isNotEmpty() && text.length() <= 6 && text.getIntValue() >= 1)
    {
        position.isBar = true;
        position.bar = text.getIntValue();
        return position;
    }
    if (text.endsWith("s") && ! text.endsWith("ms") && isNumber(text.dropLastCharacters(1)))
    {
        position.seconds = text.dropLastCharacters(1).getDoubleValue();
        return position;
    }
    return std::nullopt;
}
} // namespace

// These are string literals, so the player can queue the bare pointer for another thread to print
// later.
const char* SessionAction::name() const
{
    switch (kind)
    {
        case Kind::play: return "play";
        case Kind::stop: return "stop";
        case Kind::locate: return "locate";
        case Kind::loop: return "loop";
        case Kind::loopOff: return "loop off";
    }
    return "";
}

std::optional<std::vector<SessionAction>> parseSessionScript(const juce::String& script, juce::String& error)
{
    std::vector<SessionAction> actions;
    for (const auto& part : juce::StringArray::fromTokens(script.replaceCharacter('\n', ';'), ";", {}))
    {
        auto words = juce::StringArray::fromTokens(part.trim(), " \t\r", {});
        // Doubled blanks make empty tokens; left in, "play  2s" would count three words and be
        // refused.
        words.removeEmptyStrings();
        // A trailing ';' or a blank line is skipped, so an empty script gives an empty list, not
        // an error.
        if (words.isEmpty())
            continue;

        SessionAction action;
        const auto& verb = words[0];
        // The branches set the kind before their operands are read; only this flag lets the action
        // into the list.
        auto understood = false;

        if ((verb == "play" || verb == "stop") && words.size() == 2)
        {
            action.kind = verb == "play" ? SessionAction::Kind::play : SessionAction::Kind::stop;
            if (const auto duration = durationOf(words[1]))
            {
                action.durationSeconds = *duration;
                understood = true;
            }
        }
        else if (verb == "locate" && words.size() == 2)
        {
            action.kind = SessionAction::Kind::locate;
            if (const auto target = positionOf(words[1]))
            {
                action.target = *target;
                understood = true;
            }
        }
        else if (verb == "loop" && words.size() == 2 && words[1] == "off")
        {
            action.kind = SessionAction::Kind::loopOff;
            understood = true;
        }
        else if (verb == "loop" && words.size() == 3)
        {
            action.kind = SessionAction::Kind::loop;
            // Either end may be a bar or seconds, so their order is not compared here: that takes
            // the tempo map, and SessionTransport::apply() does it.
            const auto start = positionOf(words[1]);
            const auto end = positionOf(words[2]);
            if (start && end)
            {
                action.target = *start;
                action.loopEnd = *end;
                understood = true;
            }
        }

        // One bad part discards the actions read before it as well.
        if (! understood)
        {
            error = "not an action: \"" + part.trim() + "\"";
            return std::nullopt;
        }
        actions.push_back(action);
    }
    return actions;
}
