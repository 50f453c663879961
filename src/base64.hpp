#pragma once
// Standard base64 (RFC 4648, "=" padding), as bodies travel in JSON: a fast encoder, and a
// decoder that takes 32 characters at a time with AVX2 where the processor has it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

std::string encodeBase64(std::string_view bytes);
// Appends the base64 text of bytes to out (no quotes).
void appendBase64(std::string& out, std::string_view bytes);
// Strict, except that \r and \n are ignored anywhere; nothing when text is not base64.
std::optional<std::string> decodeBase64(std::string_view text);
// The same into out, which has room for text.size() / 4 * 3 + 3 bytes or is text.data()
// itself (or before it in the same storage); the decoded length.
std::optional<size_t> decodeBase64To(std::string_view text, char* out);

}  // namespace qz
