#pragma once

#include <string>
#include <string_view>

namespace murmly {

class MurmlyError;

/// Text helpers shared by the enhancement providers and the driver.
namespace providertext {

/// `text` without white space and line breaks at either end (Unicode spaces included).
std::string trimmed(std::string_view text);
/// Whether `text` shows nothing: white space, line breaks, default-ignorable code points
/// (zero-width space, joiners, byte order mark, variation selectors, Hangul fillers, and those
/// not assigned yet), other format characters, nonspacing marks with nothing to sit on (a lone
/// accent) and the blank Braille pattern only.
bool isBlank(std::string_view text);
/// `text` as it may be pasted or stored: printable text, tabs and line feeds only. A model's
/// answer can hold terminal controls (an end of bracketed paste followed by a line feed runs the
/// rest as a command), and those do their work wherever the text is pasted. Whole escape
/// sequences are dropped (CSI "ESC [ ... final", OSC/DCS/APC/PM/SOS strings up to BEL or ST,
/// two-byte escapes, and their C1 forms), so no remainder like "[201~" stays behind; then every
/// other control: C0 but tab and line feed, DEL, C1, and the bidirectional embeddings,
/// overrides and isolates. An introducer whose sequence never ends loses only itself, the text
/// after it stays. A lone CR, VT, FF, NEL, line separator or paragraph separator becomes a line
/// feed, so that the lines it parted do not run together in a terminal either (the CR of CR LF is
/// dropped). Bytes that are no UTF-8 become U+FFFD. The time is linear in the text, whatever it
/// holds.
std::string printableText(std::string_view text);
/// A model's answer as it is pasted and stored: printableText(answer), without the white space
/// that the dropped controls leave at either end (an answer without controls is kept as it is).
/// Every occurrence of `secret` in the answer as received, as redacted() finds it, becomes
/// "[API key]"; an escape sequence that would run into one ends where the occurrence starts, so
/// that an introducer before the key takes neither the key's first character nor the replacement's.
std::string printableAnswer(std::string_view answer, std::string_view secret = {});
/// Whether `bytes` are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);
/// Whether `value` can travel in an HTTP header field unchanged: no control characters
/// (a pasted line break would otherwise end the field and start a new one).
bool isHeaderSafe(std::string_view value);
/// `text` with every occurrence of `secret` replaced by "[API key]", so that a server that echoes
/// the key cannot bring it into an error message. An occurrence may hold, between the secret's
/// characters, whatever printableText drops, joins or keeps as a line break or tab: controls,
/// whole escape sequences, line breaks, tabs, and an introducer alone that takes the next
/// character with it; and characters drawn as nothing (default-ignorable ones: a zero-width
/// space, a soft hyphen). The secret then reads whole again, on the screen or once printed (a
/// one-line field joins the lines of a paste). Secrets shorter than 8 bytes are left alone: they
/// cannot be told apart from ordinary text.
std::string redacted(std::string text, std::string_view secret);
/// The form of a stored key that the service reads from a request, and may echo: without the
/// white space around it that a paste brings along, which a server strips from a header field.
/// Every form the request carries holds it, so redacting this form redacts them all.
std::string keyAsRead(std::string_view storedKey);

/// How many characters of an error reply's body the message quotes.
inline constexpr std::size_t quotedBodyCharacters = 300;

/// The failure for a non-200 reply: llmEnhancementFailed with "<vendor> API error (<status>): "
/// and the body (the key redacted, controls but line feed and tab escaped), or "Unknown error"
/// when it is not UTF-8. A body longer than quotedBodyCharacters is quoted only that far, and
/// the error carries it whole as its full detail (a gateway's error page can be megabytes of HTML).
MurmlyError statusError(std::string_view vendor, long status, const std::string& body, std::string_view key);

}  // namespace providertext
}  // namespace murmly
