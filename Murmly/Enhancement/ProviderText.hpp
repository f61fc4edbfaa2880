#pragma once

#include <string>
#include <string_view>

namespace murmly {

/// Text helpers shared by the enhancement providers and the driver.
namespace providertext {

/// `text` without white space and line breaks at either end (Unicode spaces included).
std::string trimmed(std::string_view text);
/// Whether `text` has nothing but white space and line breaks.
bool isBlank(std::string_view text);
/// Whether `bytes` are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);
/// Whether `value` can travel in an HTTP header field unchanged: no control characters
/// (a pasted line break would otherwise end the field and start a new one).
bool isHeaderSafe(std::string_view value);
/// `text` with every occurrence of `secret` replaced by "[API key]", so that a server that echoes
/// the key cannot bring it into an error message. Secrets shorter than 8 bytes are left alone:
/// they cannot be told apart from ordinary text.
std::string redacted(std::string text, std::string_view secret);

}  // namespace providertext
}  // namespace murmly

namespace murmly::providertext {

/// The message of a non-200 reply: "<vendor> API error (<status>): <body>", the body as received
/// (with the key redacted), or "Unknown error" in its place when it is not UTF-8.
std::string statusErrorText(std::string_view vendor, long status, const std::string& body, std::string_view key);

}  // namespace murmly::providertext
