// A strict check of a saved state's XML text before the framework's parser
// sees it. That parser loops for ever or reads past its text on some
// malformed documents, and a project file is outside input: a damaged one
// must never freeze or crash the DAW. What passes is the shape the
// plug-in writes: an optional XML declaration, then elements with quoted
// attributes, nested a few levels at most, with nothing but white space
// between them.
#pragma once

#include <string_view>

namespace savedState
{
bool hasSimpleXmlShape(std::string_view text);
} // namespace savedState
