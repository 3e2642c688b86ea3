#pragma once

// Bytes received over HTTP turned into UTF-8 text the way browsers decode a
// resource: a byte-order mark decides first, then the Content-Type's charset
// label, then UTF-8. Malformed input never fails: each bad sequence becomes
// U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace ombrel::core {

// The encoding a label names, by the browsers' label table ("latin1",
// "iso-8859-1", "ascii" and "us-ascii" all name "windows-1252"; "utf8" names
// "UTF-8"; "unicode" names "UTF-16LE"). ASCII white space around the label and
// ASCII case are ignored. None for a label the table does not hold.
std::optional<std::string_view> web_encoding_for_label(std::string_view label);

// The charset parameter of a Content-Type value, unquoted; none when absent.
std::optional<std::string> content_type_charset(std::string_view content_type);

// Decodes `bytes`:
// - a UTF-8 (EF BB BF), UTF-16LE (FF FE) or UTF-16BE (FE FF) byte-order mark
//   selects that encoding and is removed;
// - else the charset of `content_type` when the label table knows it;
// - else UTF-8.
// An encoding whose converter is not available here decodes as UTF-8.
std::string decode_web_text(std::string_view bytes, std::string_view content_type);

}  // namespace ombrel::core
