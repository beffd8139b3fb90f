#pragma once
// Slugs: the last segment of an article's public address and the handle of an
// author. A valid slug is lower-case ASCII letters and digits in runs joined
// by single hyphens, at most 100 characters.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::domain::slug {

// The longest slug: characters for validity, bytes for generation and
// numbering (a valid slug is ASCII, so the two agree on valid slugs).
inline constexpr std::size_t kMaxLength = 100;

// Whether text has 1 to 100 characters and is letters and digits joined by
// single hyphens.
bool IsValid(std::string_view text);

// The slug made from source (lower-cased, accented Latin letters spelled in
// ASCII, everything else turned into hyphens), or fallback unchanged when the
// source yields nothing.
std::string Generate(std::string_view source, std::string_view fallback);

// The slug numbered with n ("-n" appended, the slug cut so the result fits in
// 100 bytes); n below 2 leaves the slug unchanged.
std::string WithSuffix(std::string_view slug, int64_t n);

// One accented lower-case letter and its ASCII spelling.
struct TransliterationPair {
  char32_t letter;
  std::string_view ascii;
};

// The 68 letters that slugs spell in ASCII. Upper-case letters are lowered
// before the table applies; every other non-ASCII character ends up as a
// hyphen. The database backfills keep an identical copy.
inline constexpr std::array<TransliterationPair, 68> kTransliterationPairs = {{
    {U'\u00E0', "a"},   // à
    {U'\u00E1', "a"},   // á
    {U'\u00E2', "a"},   // â
    {U'\u00E3', "a"},   // ã
    {U'\u00E4', "a"},   // ä
    {U'\u00E5', "a"},   // å
    {U'\u0101', "a"},   // ā
    {U'\u0103', "a"},   // ă
    {U'\u0105', "a"},   // ą
    {U'\u00E6', "ae"},  // æ
    {U'\u00E7', "c"},   // ç
    {U'\u0107', "c"},   // ć
    {U'\u010D', "c"},   // č
    {U'\u0109', "c"},   // ĉ
    {U'\u010F', "d"},   // ď
    {U'\u0111', "d"},   // đ
    {U'\u00E8', "e"},   // è
    {U'\u00E9', "e"},   // é
    {U'\u00EA', "e"},   // ê
    {U'\u00EB', "e"},   // ë
    {U'\u0113', "e"},   // ē
    {U'\u0117', "e"},   // ė
    {U'\u0119', "e"},   // ę
    {U'\u011B', "e"},   // ě
    {U'\u011F', "g"},   // ğ
    {U'\u00EC', "i"},   // ì
    {U'\u00ED', "i"},   // í
    {U'\u00EE', "i"},   // î
    {U'\u00EF', "i"},   // ï
    {U'\u012B', "i"},   // ī
    {U'\u012F', "i"},   // į
    {U'\u0131', "i"},   // ı
    {U'\u0142', "l"},   // ł
    {U'\u013E', "l"},   // ľ
    {U'\u00F1', "n"},   // ñ
    {U'\u0144', "n"},   // ń
    {U'\u0148', "n"},   // ň
    {U'\u00F2', "o"},   // ò
    {U'\u00F3', "o"},   // ó
    {U'\u00F4', "o"},   // ô
    {U'\u00F5', "o"},   // õ
    {U'\u00F6', "o"},   // ö
    {U'\u00F8', "o"},   // ø
    {U'\u014D', "o"},   // ō
    {U'\u0151', "o"},   // ő
    {U'\u0153', "oe"},  // œ
    {U'\u0159', "r"},   // ř
    {U'\u015B', "s"},   // ś
    {U'\u0161', "s"},   // š
    {U'\u015F', "s"},   // ş
    {U'\u0219', "s"},   // ș
    {U'\u00DF', "ss"},  // ß
    {U'\u0165', "t"},   // ť
    {U'\u021B', "t"},   // ț
    {U'\u0163', "t"},   // ţ
    {U'\u00F9', "u"},   // ù
    {U'\u00FA', "u"},   // ú
    {U'\u00FB', "u"},   // û
    {U'\u00FC', "u"},   // ü
    {U'\u016B', "u"},   // ū
    {U'\u016F', "u"},   // ů
    {U'\u0171', "u"},   // ű
    {U'\u0173', "u"},   // ų
    {U'\u00FD', "y"},   // ý
    {U'\u00FF', "y"},   // ÿ
    {U'\u017A', "z"},   // ź
    {U'\u017C', "z"},   // ż
    {U'\u017E', "z"},   // ž
}};

// text with every letter of the table replaced by its ASCII spelling, in one
// left-to-right pass.
std::string Transliterate(std::string_view text);

}  // namespace kestrune::domain::slug
