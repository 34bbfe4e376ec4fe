// Byte-string helpers: exact, case-sensitive comparisons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// True only when text is longer than prefix and begins with it.
bool StartsWith(const std::string& text, const std::string& prefix);
// Cuts the prefix off when StartsWith holds.
bool RemovePrefix(std::string& text, const std::string& prefix);
// Replaces every occurrence; an inserted `to` is not searched again. An empty `from` does nothing.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);
// Erases the first occurrence of what and inserts it at offset of the shortened text; false when
// absent. An offset beyond the end of the shortened text throws std::out_of_range and leaves the text unchanged.
bool MoveFirstOccurrence(std::string& text, const std::string& what, uint64_t offset);
// Pieces between delimiters; empty pieces only when keepEmpty (then a trailing delimiter gives one
// final empty piece). An empty delimiter gives the whole text as one piece.
std::vector<std::string> Split(const std::string& text, const std::string& delimiter, bool keepEmpty);
// Pieces ending at each '\n'; without keepLineEnds the "\n" and one '\r' before it are dropped.
std::vector<std::string> SplitLines(const std::string& text, bool keepLineEnds);
// Words separated by spaces, with double-quoted pieces and backslash-space joins.
std::vector<std::string> SplitCommandLine(const std::string& text);
// A copy with tolower applied to every byte.
std::string ToLower(const std::string& text);
// Bytes from a peer made safe to log: printable ASCII stays, a backslash becomes two backslashes, every other byte
// (NUL, control characters, bytes above 0x7e) becomes a backslash, 'x' and two lowercase hex digits.
std::string EscapeNonPrintable(const std::string& bytes);

// How much of a peer's text PeerText keeps.
inline constexpr size_t kPeerTextMaxBytes = 256;

// Text that came from a peer (a request type, a name, an error text), made safe to put into a log line or an
// error answer: its first maxBytes bytes escaped as EscapeNonPrintable does, then "..." when it was longer. A peer
// can then neither forge a line, nor send terminal codes, nor make a line or an answer as long as it likes.
std::string PeerText(std::string_view text, size_t maxBytes = kPeerTextMaxBytes);

// The length of the well-formed UTF-8 sequence that starts at text[at] (1 for ASCII), or 0 when the bytes there
// are no such sequence (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
size_t Utf8SequenceLength(std::string_view text, size_t at);
