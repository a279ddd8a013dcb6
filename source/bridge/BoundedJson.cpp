#include "bridge/BoundedJson.h"

namespace controlApi
{
namespace
{
constexpr int maxJsonContainers = 64;

// The parser recurses once per array or object, so the number of '[' and '{'
// in the text bounds how deep it can go. They are counted wherever they
// stand, in strings too: the parser takes strings in single quotes as well
// as double ones, and a scan that judged where a string ends differently
// from the parser could be led to miss any amount of nesting. Refusing a
// text with many brackets in its strings costs nothing: the Bridge's
// messages hold one object each.
bool hasFewContainers(const juce::String& text)
{
    int containers = 0;

    for (auto c : text)
        if ((c == '[' || c == '{') && ++containers > maxJsonContainers)
            return false;

    return true;
}

// The framework's parser adds up a number's digits in signed integers: an
// integer of 19 or more digits overflows its 64-bit sum, an exponent of 10
// or more its 32-bit one (leading zeros aside), which is undefined
// behaviour. The Bridge never sends such a number. A number can only start
// with a digit after one of the characters below, or with a '-' anywhere a
// value may stand; after a '-' (and any whitespace) the parser takes the
// next character as the first digit, whatever it is, so "-)777..." is a
// number to it. A run of digits elsewhere (inside a link or a token,
// "a1e1234567890" included) is left alone; one inside a string that follows
// these characters is refused too, which is safe.
bool hasOverlongNumber(const juce::String& text)
{
    constexpr int maxIntegerDigits = 18;
    constexpr int maxExponentDigits = 4;

    enum class Part { none, afterMinus, mantissa, exponentSign, exponent };
    auto part = Part::none;
    int digits = 0;
    juce::juce_wchar previous = ' ';

    for (auto c : text)
    {
        const auto isDigit = juce::CharacterFunctions::isDigit(c);

        if (part == Part::none)
        {
            if (c == '-')
            {
                part = Part::afterMinus;
                previous = c;
                continue;
            }
            if (isDigit
                && (previous == '[' || previous == ',' || previous == ':'
                    || juce::CharacterFunctions::isWhitespace(previous)))
            {
                part = Part::mantissa;
                digits = 0;
            }
        }

        switch (part)
        {
            case Part::afterMinus:
                if (! juce::CharacterFunctions::isWhitespace(c))
                {
                    // Read as the first digit, whatever it is.
                    part = Part::mantissa;
                    digits = 1;
                }
                break;

            case Part::mantissa:
                if (isDigit)
                {
                    if (++digits > maxIntegerDigits)
                        return true;
                }
                else if (c == 'e' || c == 'E')
                {
                    part = Part::exponentSign;
                    digits = 0;
                }
                else if (c != '.')
                {
                    part = c == '-' ? Part::afterMinus : Part::none;
                }
                break;

            case Part::exponentSign:
            case Part::exponent:
                if (isDigit)
                {
                    // The parser skips leading zeros before it starts to add up.
                    if ((digits > 0 || c != '0') && ++digits > maxExponentDigits)
                        return true;
                    part = Part::exponent;
                }
                else if (part == Part::exponentSign && (c == '+' || c == '-'))
                {
                    part = Part::exponent;
                }
                else
                {
                    part = c == '-' ? Part::afterMinus : Part::none;
                }
                break;

            case Part::none:
                break;
        }

        previous = c;
    }
    return false;
}
} // namespace

juce::var parseBoundedJson(const juce::String& text)
{
    if (! hasFewContainers(text) || hasOverlongNumber(text))
        return {};

    return juce::JSON::parse(text);
}
} // namespace controlApi
