// The report, and the reading of a status reply into a ConnectionState.
#include "bridge/ControlMessages.h"

#include <cmath>
#include <type_traits>

namespace controlApi
{
// The object keeps properties in the order they are first set, so the order of the calls below is
// the order in the text. Moving one changes what the Bridge receives.
juce::String reportText(bool enabled,
                        float latencyMs,
                        bool faderMaster,
                        const juce::String& name,
                        const std::optional<PlayheadPosition>& playhead)
{
    auto report = juce::DynamicObject::Ptr(new juce::DynamicObject());
    report->setProperty("enabled", enabled);
    report->setProperty("present", true);
    report->setProperty("latencyMs", static_cast<double>(latencyMs));
    report->setProperty("faderMaster", faderMaster);
    report->setProperty("name", name);
    if (playhead.has_value())
        report->setProperty("playhead", playheadObject(*playhead));
    return juce::JSON::toString(juce::var(report.get()), false, 15);
}

// Absent optionals leave no key at all, so a reader can tell "not given" from a real zero. The two
// halves of the time signature, and of the loop, appear together or not at all.
juce::var playheadObject(const PlayheadPosition& position)
{
    auto object = juce::DynamicObject::Ptr(new juce::DynamicObject());
    const auto setIfGiven = [&](const char* name, const auto& value)
    {
        // std::int64_t is not always the framework's int64, and a var made
        // from another 64-bit type is ambiguous.
        using Number = typename std::decay_t<decltype(value)>::value_type;
        if (value.has_value())
            object->setProperty(name, std::is_integral_v<Number> ? juce::var(static_cast<juce::int64>(*value)) : juce::var(static_cast<double>(*value)));
    };

    object->setProperty("sequence", static_cast<juce::int64>(position.sequence));
    object->setProperty("playing", position.playing);
    object->setProperty("looping", position.looping);
    setIfGiven("samples", position.samples);
    setIfGiven("seconds", position.seconds);
    setIfGiven("sampleRate", position.sampleRate);
    setIfGiven("ppq", position.ppq);
    setIfGiven("barStartPpq", position.barStartPpq);
    setIfGiven("bar", position.bar);
    setIfGiven("bpm", position.bpm);
    if (const auto& signature = position.timeSignature)
    {
        object->setProperty("numerator", signature->numerator);
        object->setProperty("denominator", signature->denominator);
    }
    if (const auto& loop = position.loop)
    {
        object->setProperty("loopStartPpq", loop->startPpq);
        object->setProperty("loopEndPpq", loop->endPpq);
    }
    object->setProperty("jumps", static_cast<juce::int64>(position.jumps));
    return juce::var(object.get());
}

namespace
{
// A count written as text ("7", " 12.5", "1e2"), read digit by digit: the
// framework's string-to-double accumulates a long exponent in an int and
// overflows. Digits past what a count needs saturate; what follows the
// number is ignored, as the framework does.
double numberInText(const juce::String& text)
{
    // Must stay a named local: the character pointer walks this string's storage.
    const auto trimmed = text.trimStart();
    auto at = trimmed.getCharPointer();
    const auto sign = *at == '-' ? -1.0 : 1.0;
    if (*at == '-' || *at == '+')
        ++at;

    double number = 0.0;
    bool anyDigit = false;
    // With the cap, even hundreds of digits leave the sum at 1e18 and finite.
    for (; at.isDigit(); ++at, anyDigit = true)
        number = juce::jmin(1.0e18, number * 10.0 + static_cast<double>(*at - '0'));
    // The loop condition steps past the point before it tests the first decimal: "12.5" arrives
    // here as 12 and gains 0.1 * 5.
    if (*at == '.')
        for (auto scale = 0.1; (++at).isDigit(); scale *= 0.1, anyDigit = true)
            number += scale * static_cast<double>(*at - '0');
    // Without a digit there is no number, so "abc", "-" and "e5" all give 0 before an exponent is
    // looked at.
    if (! anyDigit)
        return 0.0;

    if (*at == 'e' || *at == 'E')
    {
        ++at;
        const auto exponentSign = *at == '-' ? -1 : 1;
        if (*at == '-' || *at == '+')
            ++at;
        int exponent = 0;
        // The cap of 400 keeps the int small and still lies beyond a double's range, so a huge
        // exponent gives infinity or 0. "1e2" gives 1 * 100; a bare "1e" keeps exponent 0 and
        // stays 1.
        for (; at.isDigit(); ++at)
            exponent = juce::jmin(400, exponent * 10 + static_cast<int>(*at - '0'));
        number *= std::pow(10.0, exponentSign * exponent);
    }
    return sign * number;
}
} // namespace

// -1 means the reply carries no count, which differs from a count of 0. A negative count is
// clamped to 0, so it can't be mistaken for -1.
int clampedListeners(const juce::var& statusReply)
{
    auto* object = statusReply.getDynamicObject();
    if (object == nullptr || ! object->hasProperty("listeners"))
        return -1;

    // Clamped as a double: converting an out-of-range number straight to int
    // would be undefined.
    const auto& value = object->getProperty("listeners");
    double number = 0.0;
    if (value.isInt() || value.isInt64() || value.isBool())
        number = static_cast<double>(static_cast<juce::int64>(value));
    else if (value.isDouble())
        number = static_cast<double>(value);
    else
        number = numberInText(value.toString());

    // Text such as "0e400" multiplies 0 by infinity and ends up here. A NaN would pass through the
    // limit below, since its comparisons are false, and reach the cast to int.
    if (std::isnan(number))
        return 0;

    // Infinity becomes 128, and a fraction is cut off after the clamp: 12.5 gives 12.
    return static_cast<int>(juce::jlimit(0.0, 128.0, number));
}

// The checks run from weakest to strongest, each overwriting the status before it: a wrong version
// beats a native error, which beats the reported state. Reordering them changes which text the
// user sees.
ConnectionState connectionFromStatus(const juce::var& statusReply)
{
    ConnectionState state;
    state.listeners = clampedListeners(statusReply);
    state.link = statusReply.getProperty("link", {}).toString();
    state.connected = false;

    if (statusReply.getProperty("state", {}).toString() == "connected")
    {
        // A "connected" state without a link has nothing to share, so it counts as not connected.
        state.connected = state.link.isNotEmpty();
        if (state.connected)
            state.status = statusReply.getProperty("transport", {}).toString() == "pcm-wss" ? statusText::connectedPublic
                                                                                            : statusText::connectedReady;
        else
            state.status = statusText::bridgeWithoutService;
    }
    else
    {
        state.status = statusText::bridgeWithoutService;
    }

    // The link is kept here, unlike for a version mismatch; only the status and the flag change.
    if (statusReply.getProperty("nativeError", {}).toString().isNotEmpty())
    {
        state.status = statusText::webRtcMissing;
        state.connected = false;
    }

    // The match is exact, and a reply without "version" reads as empty text, so it is treated as
    // an old Bridge too.
    if (statusReply.getProperty("version", {}).toString() != bridgeVersion)
    {
        state.status = statusText::oldBridge;
        state.connected = false;
        state.link = {};
    }

    return state;
}
} // namespace controlApi
