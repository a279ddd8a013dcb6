/*
 * Walks the text once, left to right, with a single shared position that never moves back, and
 * accepts or refuses it without building a tree. The entry function makes a fresh reader for each
 * text; the reader takes an optional declaration, then one root element that recurses into its
 * children. Helpers move the position only over what they recognise, and the first mismatch
 * returns false through every level.
 */
#include "core/StateXmlShape.h"

namespace savedState
{
namespace
{
// The root is depth 1, so eight nested levels pass and a ninth is refused. This also bounds the
// recursion of element(), and with it the stack that a hostile nesting could use.
constexpr int maxDepth = 8;

class ShapeReader
{
public:
    explicit ShapeReader(std::string_view textToRead) : text(textToRead) {}

    bool document()
    {
        skipSpace();
        if (startsWith("<?xml"))
        {
            const auto end = text.find("?>", pos);
            // The search starts at 1 because index 0 is the declaration's own '<'. A second '<'
            // before "?>" means the declaration was never properly closed.
            if (end == std::string_view::npos || text.substr(pos, end - pos).find('<', 1) != std::string_view::npos)
                return false;
            pos = end + 2;
            skipSpace();
        }
        if (! element(1))
            return false;
        skipSpace();
        // Anything left after the root, such as a second root element, refuses the document.
        return pos == text.size();
    }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }
    static bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

    // Needs pos to be at most text.size(), since substr throws beyond that. Near the end it
    // returns a shorter piece, which simply compares unequal.
    bool startsWith(std::string_view prefix) const { return text.substr(pos, prefix.size()) == prefix; }
    bool atEnd() const { return pos >= text.size(); }

    void skipSpace()
    {
        while (! atEnd() && isSpace(text[pos]))
            ++pos;
    }

    bool accept(char c)
    {
        if (atEnd() || text[pos] != c)
            return false;
        ++pos;
        return true;
    }

    std::string_view name()
    {
        const auto start = pos;
        if (atEnd() || ! isNameStart(text[pos]))
            return {};
        while (! atEnd() && isNameChar(text[pos]))
            ++pos;
        return text.substr(start, pos - start);
    }

    // A quoted value with no '<', and every '&' the start of a reference.
    bool attributeValue()
    {
        if (atEnd() || (text[pos] != '"' && text[pos] != '\''))
            return false;
        const auto quote = text[pos++];
        while (! atEnd() && text[pos] != quote)
        {
            const auto c = text[pos++];
            if (c == '<')
                return false;
            if (c == '&')
            {
                const auto start = pos;
                // At most 10 characters may stand between '&' and ';'. "&amp;" advances over three
                // and then finds its ';', while "&;" and a bare "& " are refused.
                while (! atEnd() && pos - start < 10 && (isNameChar(text[pos]) || text[pos] == '#'))
                    ++pos;
                if (pos == start || ! accept(';'))
                    return false;
            }
        }
        return accept(quote);
    }

    bool element(int depth)
    {
        if (depth > maxDepth || ! accept('<'))
            return false;
        const auto tag = name();
        if (tag.empty())
            return false;

        for (;;)
        {
            // Remembered to tell whether white space was skipped: in a="1"b="2" the position has
            // not moved when b is reached, so the tag is refused.
            const auto before = pos;
            skipSpace();
            if (startsWith("/>"))
            {
                pos += 2;
                return true;
            }
            if (accept('>'))
                break;
            // Attributes are separated from the tag and from each other.
            if (pos == before || name().empty())
                return false;
            skipSpace();
            if (! accept('='))
                return false;
            skipSpace();
            if (! attributeValue())
                return false;
        }

        // Only a closing tag or a child element may follow here. Text content fails on the missing
        // '<', and a comment or CDATA section fails because '!' cannot start a name.
        for (;;)
        {
            skipSpace();
            if (startsWith("</"))
            {
                pos += 2;
                if (name() != tag)
                    return false;
                skipSpace();
                return accept('>');
            }
            if (! element(depth + 1))
                return false;
        }
    }

    std::string_view text;
    size_t pos = 0;
};
} // namespace

bool hasSimpleXmlShape(std::string_view text)
{
    return ShapeReader(text).document();
}
} // namespace savedState
