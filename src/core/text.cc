/*
 * Converts between bytes, code points and escaped text, with no state beyond constant tables.
 * decodeRune takes one code point off the front of a view and reports its length, and appendRune
 * does the reverse; case mapping, trimming and UTF-8 repair loop over the input by advancing that
 * many bytes. The escaping functions work byte by byte instead, so they pass through or escape
 * invalid UTF-8 without noticing it. The query and path decoders share one routine that differs
 * only in how it treats "+", and parseQuery and decodeRequestPath build on them.
 */
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace lw {
namespace {

// A correctly encoded U+FFFD decodes to this value too, but with length 3 (EF BF BD). Callers that
// must tell bad input from the real character test the length as well.
constexpr char32_t kRuneError = 0xFFFD;

// A range of code points sharing one case delta. kAlt marks a range that
// alternates upper (even offset from lo) and lower (odd offset) letters.
constexpr int32_t kAlt = 1 << 30;
// Both ends are inclusive. mapCase searches the table by binary search, so the ranges must stay
// sorted and must not overlap.
struct CaseRange {
  char32_t lo, hi;
  // Amounts added to the code point; 0 means that the direction leaves it alone. kAlt lies far
  // above every real delta in the table, so the two cannot be confused.
  int32_t toUpper, toLower;
};

// Unicode 14 simple case mappings (UnicodeData.txt fields 12 and 13).
constexpr CaseRange kCaseRanges[] = {
    {0x0041, 0x005A, 0, 32}, {0x0061, 0x007A, -32, 0},
    {0x00B5, 0x00B5, 743, 0}, {0x00C0, 0x00D6, 0, 32},
    {0x00D8, 0x00DE, 0, 32}, {0x00E0, 0x00F6, -32, 0},
    {0x00F8, 0x00FE, -32, 0}, {0x00FF, 0x00FF, 121, 0},
    {0x0100, 0x012F, kAlt, kAlt}, {0x0130, 0x0130, 0, -199},
    {0x0131, 0x0131, -232, 0}, {0x0132, 0x0137, kAlt, kAlt},
    {0x0139, 0x0148, kAlt, kAlt}, {0x014A, 0x0177, kAlt, kAlt},
    {0x0178, 0x0178, 0, -121}, {0x0179, 0x017E, kAlt, kAlt},
    {0x017F, 0x017F, -300, 0}, {0x0180, 0x0180, 195, 0},
    {0x0181, 0x0181, 0, 210}, {0x0182, 0x0185, kAlt, kAlt},
    {0x0186, 0x0186, 0, 206}, {0x0187, 0x0187, 0, 1},
    {0x0188, 0x0188, -1, 0}, {0x0189, 0x018A, 0, 205},
    {0x018B, 0x018B, 0, 1}, {0x018C, 0x018C, -1, 0},
    {0x018E, 0x018E, 0, 79}, {0x018F, 0x018F, 0, 202},
    {0x0190, 0x0190, 0, 203}, {0x0191, 0x0191, 0, 1},
    {0x0192, 0x0192, -1, 0}, {0x0193, 0x0193, 0, 205},
    {0x0194, 0x0194, 0, 207}, {0x0195, 0x0195, 97, 0},
    {0x0196, 0x0196, 0, 211}, {0x0197, 0x0197, 0, 209},
    {0x0198, 0x0198, 0, 1}, {0x0199, 0x0199, -1, 0},
    {0x019A, 0x019A, 163, 0}, {0x019C, 0x019C, 0, 211},
    {0x019D, 0x019D, 0, 213}, {0x019E, 0x019E, 130, 0},
    {0x019F, 0x019F, 0, 214}, {0x01A0, 0x01A5, kAlt, kAlt},
    {0x01A6, 0x01A6, 0, 218}, {0x01A7, 0x01A7, 0, 1},
    {0x01A8, 0x01A8, -1, 0}, {0x01A9, 0x01A9, 0, 218},
    {0x01AC, 0x01AC, 0, 1}, {0x01AD, 0x01AD, -1, 0},
    {0x01AE, 0x01AE, 0, 218}, {0x01AF, 0x01AF, 0, 1},
    {0x01B0, 0x01B0, -1, 0}, {0x01B1, 0x01B2, 0, 217},
    {0x01B3, 0x01B6, kAlt, kAlt}, {0x01B7, 0x01B7, 0, 219},
    {0x01B8, 0x01B8, 0, 1}, {0x01B9, 0x01B9, -1, 0},
    {0x01BC, 0x01BC, 0, 1}, {0x01BD, 0x01BD, -1, 0},
    {0x01BF, 0x01BF, 56, 0}, {0x01C4, 0x01C4, 0, 2},
    {0x01C5, 0x01C5, -1, 1}, {0x01C6, 0x01C6, -2, 0},
    {0x01C7, 0x01C7, 0, 2}, {0x01C8, 0x01C8, -1, 1},
    {0x01C9, 0x01C9, -2, 0}, {0x01CA, 0x01CA, 0, 2},
    {0x01CB, 0x01CB, -1, 1}, {0x01CC, 0x01CC, -2, 0},
    {0x01CD, 0x01DC, kAlt, kAlt}, {0x01DD, 0x01DD, -79, 0},
    {0x01DE, 0x01EF, kAlt, kAlt}, {0x01F1, 0x01F1, 0, 2},
    {0x01F2, 0x01F2, -1, 1}, {0x01F3, 0x01F3, -2, 0},
    {0x01F4, 0x01F4, 0, 1}, {0x01F5, 0x01F5, -1, 0},
    {0x01F6, 0x01F6, 0, -97}, {0x01F7, 0x01F7, 0, -56},
    {0x01F8, 0x021F, kAlt, kAlt}, {0x0220, 0x0220, 0, -130},
    {0x0222, 0x0233, kAlt, kAlt}, {0x023A, 0x023A, 0, 10795},
    {0x023B, 0x023B, 0, 1}, {0x023C, 0x023C, -1, 0},
    {0x023D, 0x023D, 0, -163}, {0x023E, 0x023E, 0, 10792},
    {0x023F, 0x0240, 10815, 0}, {0x0241, 0x0241, 0, 1},
    {0x0242, 0x0242, -1, 0}, {0x0243, 0x0243, 0, -195},
    {0x0244, 0x0244, 0, 69}, {0x0245, 0x0245, 0, 71},
    {0x0246, 0x024F, kAlt, kAlt}, {0x0250, 0x0250, 10783, 0},
    {0x0251, 0x0251, 10780, 0}, {0x0252, 0x0252, 10782, 0},
    {0x0253, 0x0253, -210, 0}, {0x0254, 0x0254, -206, 0},
    {0x0256, 0x0257, -205, 0}, {0x0259, 0x0259, -202, 0},
    {0x025B, 0x025B, -203, 0}, {0x025C, 0x025C, 42319, 0},
    {0x0260, 0x0260, -205, 0}, {0x0261, 0x0261, 42315, 0},
    {0x0263, 0x0263, -207, 0}, {0x0265, 0x0265, 42280, 0},
    {0x0266, 0x0266, 42308, 0}, {0x0268, 0x0268, -209, 0},
    {0x0269, 0x0269, -211, 0}, {0x026A, 0x026A, 42308, 0},
    {0x026B, 0x026B, 10743, 0}, {0x026C, 0x026C, 42305, 0},
    {0x026F, 0x026F, -211, 0}, {0x0271, 0x0271, 10749, 0},
    {0x0272, 0x0272, -213, 0}, {0x0275, 0x0275, -214, 0},
    {0x027D, 0x027D, 10727, 0}, {0x0280, 0x0280, -218, 0},
    {0x0282, 0x0282, 42307, 0}, {0x0283, 0x0283, -218, 0},
    {0x0287, 0x0287, 42282, 0}, {0x0288, 0x0288, -218, 0},
    {0x0289, 0x0289, -69, 0}, {0x028A, 0x028B, -217, 0},
    {0x028C, 0x028C, -71, 0}, {0x0292, 0x0292, -219, 0},
    {0x029D, 0x029D, 42261, 0}, {0x029E, 0x029E, 42258, 0},
    {0x0345, 0x0345, 84, 0}, {0x0370, 0x0373, kAlt, kAlt},
    {0x0376, 0x0376, 0, 1}, {0x0377, 0x0377, -1, 0},
    {0x037B, 0x037D, 130, 0}, {0x037F, 0x037F, 0, 116},
    {0x0386, 0x0386, 0, 38}, {0x0388, 0x038A, 0, 37},
    {0x038C, 0x038C, 0, 64}, {0x038E, 0x038F, 0, 63},
    {0x0391, 0x03A1, 0, 32}, {0x03A3, 0x03AB, 0, 32},
    {0x03AC, 0x03AC, -38, 0}, {0x03AD, 0x03AF, -37, 0},
    {0x03B1, 0x03C1, -32, 0}, {0x03C2, 0x03C2, -31, 0},
    {0x03C3, 0x03CB, -32, 0}, {0x03CC, 0x03CC, -64, 0},
    {0x03CD, 0x03CE, -63, 0}, {0x03CF, 0x03CF, 0, 8},
    {0x03D0, 0x03D0, -62, 0}, {0x03D1, 0x03D1, -57, 0},
    {0x03D5, 0x03D5, -47, 0}, {0x03D6, 0x03D6, -54, 0},
    {0x03D7, 0x03D7, -8, 0}, {0x03D8, 0x03EF, kAlt, kAlt},
    {0x03F0, 0x03F0, -86, 0}, {0x03F1, 0x03F1, -80, 0},
    {0x03F2, 0x03F2, 7, 0}, {0x03F3, 0x03F3, -116, 0},
    {0x03F4, 0x03F4, 0, -60}, {0x03F5, 0x03F5, -96, 0},
    {0x03F7, 0x03F7, 0, 1}, {0x03F8, 0x03F8, -1, 0},
    {0x03F9, 0x03F9, 0, -7}, {0x03FA, 0x03FA, 0, 1},
    {0x03FB, 0x03FB, -1, 0}, {0x03FD, 0x03FF, 0, -130},
    {0x0400, 0x040F, 0, 80}, {0x0410, 0x042F, 0, 32},
    {0x0430, 0x044F, -32, 0}, {0x0450, 0x045F, -80, 0},
    {0x0460, 0x0481, kAlt, kAlt}, {0x048A, 0x04BF, kAlt, kAlt},
    {0x04C0, 0x04C0, 0, 15}, {0x04C1, 0x04CE, kAlt, kAlt},
    {0x04CF, 0x04CF, -15, 0}, {0x04D0, 0x052F, kAlt, kAlt},
    {0x0531, 0x0556, 0, 48}, {0x0561, 0x0586, -48, 0},
    {0x10A0, 0x10C5, 0, 7264}, {0x10C7, 0x10C7, 0, 7264},
    {0x10CD, 0x10CD, 0, 7264}, {0x10D0, 0x10FA, 3008, 0},
    {0x10FD, 0x10FF, 3008, 0}, {0x13A0, 0x13EF, 0, 38864},
    {0x13F0, 0x13F5, 0, 8}, {0x13F8, 0x13FD, -8, 0},
    {0x1C80, 0x1C80, -6254, 0}, {0x1C81, 0x1C81, -6253, 0},
    {0x1C82, 0x1C82, -6244, 0}, {0x1C83, 0x1C84, -6242, 0},
    {0x1C85, 0x1C85, -6243, 0}, {0x1C86, 0x1C86, -6236, 0},
    {0x1C87, 0x1C87, -6181, 0}, {0x1C88, 0x1C88, 35266, 0},
    {0x1C90, 0x1CBA, 0, -3008}, {0x1CBD, 0x1CBF, 0, -3008},
    {0x1D79, 0x1D79, 35332, 0}, {0x1D7D, 0x1D7D, 3814, 0},
    {0x1D8E, 0x1D8E, 35384, 0}, {0x1E00, 0x1E95, kAlt, kAlt},
    {0x1E9B, 0x1E9B, -59, 0}, {0x1E9E, 0x1E9E, 0, -7615},
    {0x1EA0, 0x1EFF, kAlt, kAlt}, {0x1F00, 0x1F07, 8, 0},
    {0x1F08, 0x1F0F, 0, -8}, {0x1F10, 0x1F15, 8, 0},
    {0x1F18, 0x1F1D, 0, -8}, {0x1F20, 0x1F27, 8, 0},
    {0x1F28, 0x1F2F, 0, -8}, {0x1F30, 0x1F37, 8, 0},
    {0x1F38, 0x1F3F, 0, -8}, {0x1F40, 0x1F45, 8, 0},
    {0x1F48, 0x1F4D, 0, -8}, {0x1F51, 0x1F51, 8, 0},
    {0x1F53, 0x1F53, 8, 0}, {0x1F55, 0x1F55, 8, 0},
    {0x1F57, 0x1F57, 8, 0}, {0x1F59, 0x1F59, 0, -8},
    {0x1F5B, 0x1F5B, 0, -8}, {0x1F5D, 0x1F5D, 0, -8},
    {0x1F5F, 0x1F5F, 0, -8}, {0x1F60, 0x1F67, 8, 0},
    {0x1F68, 0x1F6F, 0, -8}, {0x1F70, 0x1F71, 74, 0},
    {0x1F72, 0x1F75, 86, 0}, {0x1F76, 0x1F77, 100, 0},
    {0x1F78, 0x1F79, 128, 0}, {0x1F7A, 0x1F7B, 112, 0},
    {0x1F7C, 0x1F7D, 126, 0}, {0x1F80, 0x1F87, 8, 0},
    {0x1F88, 0x1F8F, 0, -8}, {0x1F90, 0x1F97, 8, 0},
    {0x1F98, 0x1F9F, 0, -8}, {0x1FA0, 0x1FA7, 8, 0},
    {0x1FA8, 0x1FAF, 0, -8}, {0x1FB0, 0x1FB1, 8, 0},
    {0x1FB3, 0x1FB3, 9, 0}, {0x1FB8, 0x1FB9, 0, -8},
    {0x1FBA, 0x1FBB, 0, -74}, {0x1FBC, 0x1FBC, 0, -9},
    {0x1FBE, 0x1FBE, -7205, 0}, {0x1FC3, 0x1FC3, 9, 0},
    {0x1FC8, 0x1FCB, 0, -86}, {0x1FCC, 0x1FCC, 0, -9},
    {0x1FD0, 0x1FD1, 8, 0}, {0x1FD8, 0x1FD9, 0, -8},
    {0x1FDA, 0x1FDB, 0, -100}, {0x1FE0, 0x1FE1, 8, 0},
    {0x1FE5, 0x1FE5, 7, 0}, {0x1FE8, 0x1FE9, 0, -8},
    {0x1FEA, 0x1FEB, 0, -112}, {0x1FEC, 0x1FEC, 0, -7},
    {0x1FF3, 0x1FF3, 9, 0}, {0x1FF8, 0x1FF9, 0, -128},
    {0x1FFA, 0x1FFB, 0, -126}, {0x1FFC, 0x1FFC, 0, -9},
    {0x2126, 0x2126, 0, -7517}, {0x212A, 0x212A, 0, -8383},
    {0x212B, 0x212B, 0, -8262}, {0x2132, 0x2132, 0, 28},
    {0x214E, 0x214E, -28, 0}, {0x2160, 0x216F, 0, 16},
    {0x2170, 0x217F, -16, 0}, {0x2183, 0x2183, 0, 1},
    {0x2184, 0x2184, -1, 0}, {0x24B6, 0x24CF, 0, 26},
    {0x24D0, 0x24E9, -26, 0}, {0x2C00, 0x2C2F, 0, 48},
    {0x2C30, 0x2C5F, -48, 0}, {0x2C60, 0x2C60, 0, 1},
    {0x2C61, 0x2C61, -1, 0}, {0x2C62, 0x2C62, 0, -10743},
    {0x2C63, 0x2C63, 0, -3814}, {0x2C64, 0x2C64, 0, -10727},
    {0x2C65, 0x2C65, -10795, 0}, {0x2C66, 0x2C66, -10792, 0},
    {0x2C67, 0x2C6C, kAlt, kAlt}, {0x2C6D, 0x2C6D, 0, -10780},
    {0x2C6E, 0x2C6E, 0, -10749}, {0x2C6F, 0x2C6F, 0, -10783},
    {0x2C70, 0x2C70, 0, -10782}, {0x2C72, 0x2C72, 0, 1},
    {0x2C73, 0x2C73, -1, 0}, {0x2C75, 0x2C75, 0, 1},
    {0x2C76, 0x2C76, -1, 0}, {0x2C7E, 0x2C7F, 0, -10815},
    {0x2C80, 0x2CE3, kAlt, kAlt}, {0x2CEB, 0x2CEE, kAlt, kAlt},
    {0x2CF2, 0x2CF2, 0, 1}, {0x2CF3, 0x2CF3, -1, 0},
    {0x2D00, 0x2D25, -7264, 0}, {0x2D27, 0x2D27, -7264, 0},
    {0x2D2D, 0x2D2D, -7264, 0}, {0xA640, 0xA66D, kAlt, kAlt},
    {0xA680, 0xA69B, kAlt, kAlt}, {0xA722, 0xA72F, kAlt, kAlt},
    {0xA732, 0xA76F, kAlt, kAlt}, {0xA779, 0xA77C, kAlt, kAlt},
    {0xA77D, 0xA77D, 0, -35332}, {0xA77E, 0xA787, kAlt, kAlt},
    {0xA78B, 0xA78B, 0, 1}, {0xA78C, 0xA78C, -1, 0},
    {0xA78D, 0xA78D, 0, -42280}, {0xA790, 0xA793, kAlt, kAlt},
    {0xA794, 0xA794, 48, 0}, {0xA796, 0xA7A9, kAlt, kAlt},
    {0xA7AA, 0xA7AA, 0, -42308}, {0xA7AB, 0xA7AB, 0, -42319},
    {0xA7AC, 0xA7AC, 0, -42315}, {0xA7AD, 0xA7AD, 0, -42305},
    {0xA7AE, 0xA7AE, 0, -42308}, {0xA7B0, 0xA7B0, 0, -42258},
    {0xA7B1, 0xA7B1, 0, -42282}, {0xA7B2, 0xA7B2, 0, -42261},
    {0xA7B3, 0xA7B3, 0, 928}, {0xA7B4, 0xA7C3, kAlt, kAlt},
    {0xA7C4, 0xA7C4, 0, -48}, {0xA7C5, 0xA7C5, 0, -42307},
    {0xA7C6, 0xA7C6, 0, -35384}, {0xA7C7, 0xA7CA, kAlt, kAlt},
    {0xA7D0, 0xA7D0, 0, 1}, {0xA7D1, 0xA7D1, -1, 0},
    {0xA7D6, 0xA7D9, kAlt, kAlt}, {0xA7F5, 0xA7F5, 0, 1},
    {0xA7F6, 0xA7F6, -1, 0}, {0xAB53, 0xAB53, -928, 0},
    {0xAB70, 0xABBF, -38864, 0}, {0xFF21, 0xFF3A, 0, 32},
    {0xFF41, 0xFF5A, -32, 0}, {0x10400, 0x10427, 0, 40},
    {0x10428, 0x1044F, -40, 0}, {0x104B0, 0x104D3, 0, 40},
    {0x104D8, 0x104FB, -40, 0}, {0x10570, 0x1057A, 0, 39},
    {0x1057C, 0x1058A, 0, 39}, {0x1058C, 0x10592, 0, 39},
    {0x10594, 0x10595, 0, 39}, {0x10597, 0x105A1, -39, 0},
    {0x105A3, 0x105B1, -39, 0}, {0x105B3, 0x105B9, -39, 0},
    {0x105BB, 0x105BC, -39, 0}, {0x10C80, 0x10CB2, 0, 64},
    {0x10CC0, 0x10CF2, -64, 0}, {0x118A0, 0x118BF, 0, 32},
    {0x118C0, 0x118DF, -32, 0}, {0x16E40, 0x16E5F, 0, 32},
    {0x16E60, 0x16E7F, -32, 0}, {0x1E900, 0x1E921, 0, 34},
    {0x1E922, 0x1E943, -34, 0},
};

// Maps one code point through the table; a code point outside every range, U+FFFD included, comes
// back unchanged.
char32_t mapCase(char32_t r, bool upper) {
  const CaseRange* end = std::end(kCaseRanges);
  // Finds the first range whose upper end is not below r, the only one that can contain it.
  const CaseRange* it = std::lower_bound(
      std::begin(kCaseRanges), end, r,
      [](const CaseRange& c, char32_t v) { return c.hi < v; });
  // The search says nothing about the lower end. U+00D7 lands on the range 00D8 to 00DE but lies
  // in the gap before it, so it is returned as it is.
  if (it == end || r < it->lo) return r;
  int32_t delta = upper ? it->toUpper : it->toLower;
  // Pairs are counted from lo, not from even code points, as some ranges start on an odd one. In
  // 0139 to 0148, lowering U+0139 gives offset 0 | 1 = 1, so U+013A; raising U+013A clears the low
  // bit and gives U+0139 again. A letter already in the wanted case maps to itself.
  if (delta == kAlt) {
    char32_t offset = r - it->lo;
    return it->lo + (upper ? (offset & ~char32_t{1}) : (offset | 1));
  }
  // The sum is done in signed arithmetic because deltas may be negative: raising 0x61 adds -32 and
  // gives 0x41.
  return static_cast<char32_t>(static_cast<int32_t>(r) + delta);
}

// Decodes, maps and re-encodes rune by rune. The output may be longer than the input: lowering
// U+023A gives U+2C65, three bytes instead of two, and an invalid byte grows to the three bytes of
// U+FFFD. The reserve is therefore a first guess, not a bound.
std::string mapString(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t r;
    // For a non-empty view the length is at least 1, even on invalid input, so each pass shortens
    // s and the loop ends.
    int n = decodeRune(s, &r);
    appendRune(&out, mapCase(r, upper));
    s.remove_prefix(n);
  }
  return out;
}

// U+FFFD is not in the set, so an invalid byte counts as text and stops trimming. The zero-width
// space U+200B lies just past the range in the default case and is not white space here either.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space rune that ends `s`, or 0. Every white-space rune
// is at most three bytes long and starts with a non-continuation byte, so a
// match of a suffix is a whole rune.
int trailingSpace(std::string_view s) {
  // Tries suffixes from short to long, since UTF-8 cannot be decoded backwards from the end
  // directly.
  for (int n = 1; n <= 3 && n <= static_cast<int>(s.size()); n++) {
    char32_t r;
    // The decoded length must equal the suffix length, or the rune would end before the string
    // does. For E3 80 80 (U+3000), n = 1 sees a lone continuation byte and gets U+FFFD, n = 2
    // decodes only one byte, and n = 3 matches.
    if (decodeRune(s.substr(s.size() - n), &r) == n && isSpaceRune(r)) {
      return n;
    }
  }
  return 0;
}

// Gives -1 for anything but a hex digit, which lets unescape test a digit before using its value.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes into a local string and moves it to *out only at the end, so *out keeps its old content
// when an escape is malformed. Decoding is a single pass: "%252F" becomes "%2F", not "/".
bool unescape(std::string_view in, bool plusIsSpace, std::string* out) {
  std::string s;
  s.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '%') {
      // The length test comes first, so that the two digits are read only when they exist; "%4" at
      // the end of the input fails here.
      if (i + 2 >= in.size() || unhex(in[i + 1]) < 0 || unhex(in[i + 2]) < 0) {
        return false;
      }
      // The first digit is the high half of the byte: "%2F" gives 2 << 4 | 15 = 47, a slash. The
      // result may be any byte, including NUL or part of a UTF-8 sequence.
      s.push_back(static_cast<char>(unhex(in[i + 1]) << 4 | unhex(in[i + 2])));
      // Skips the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      s.push_back(' ');
    } else {
      s.push_back(c);
    }
  }
  *out = std::move(s);
  return true;
}

}  // namespace

// Accepts only the shortest encoding of a code point that is not a surrogate and is at most
// U+10FFFF. A bad sequence consumes a single byte whatever its lead byte promised, so decoding
// resumes at the very next byte: E2 28 A1 gives U+FFFD, "(", U+FFFD.
int decodeRune(std::string_view s, char32_t* r) {
  if (s.empty()) {
    *r = kRuneError;
    return 0;
  }
  // Plain char may be signed; without the cast, bytes from 0x80 on could compare as negative
  // numbers and pass for ASCII.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    *r = c0;
    return 1;
  }
  *r = kRuneError;
  int n;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because they could only encode values below 0x80, which have a one-byte
  // form. The mask keeps the payload bits of the lead byte.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, v = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, v = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, v = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    // A stray continuation byte, C0, C1 or F5 and above can never start a rune.
    return 1;
  }
  // The size is tested before b(1) is read. Checking the second byte against lo and hi is enough
  // to rule out overlong forms, surrogates and values that are too large, so the finished value
  // needs no range test.
  if (s.size() < static_cast<size_t>(n) || b(1) < lo || b(1) > hi) return 1;
  for (int i = 1; i < n; i++) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 1;
    // Each continuation byte adds six bits. For E2 82 AC, v goes from 2 to 0x82 and then to
    // 0x20AC.
    v = v << 6 | (b(i) & 0x3F);
  }
  *r = v;
  return n;
}

// Appends the shortest UTF-8 form, which decodeRune reads back to the same value.
void appendRune(std::string* out, char32_t r) {
  // Surrogates and values past U+10FFFF have no valid encoding, so they are replaced first;
  // whatever the argument, the bytes appended are valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // The shift binds tighter than the bitwise or. U+00E9 gives 0xC0 | 3 = C3 here and 0x80 | 0x29
    // = A9 next.
    out->push_back(static_cast<char>(0xC0 | r >> 6));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | r >> 12));
    out->push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | r >> 18));
    out->push_back(static_cast<char>(0x80 | (r >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Returns a view into the caller's buffer, so the result lives no longer than the text behind s.
// Input that is all white space is used up by the first loop, and trailingSpace then gives 0 for
// the empty view.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t r;
    int n = decodeRune(s, &r);
    if (!isSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (int n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string toUpper(std::string_view s) { return mapString(s, true); }
std::string toLower(std::string_view s) { return mapString(s, false); }

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inInvalidRun = false;
  while (!s.empty()) {
    char32_t r;
    int n = decodeRune(s, &r);
    // The length test keeps a real U+FFFD in the input from being taken for an error and merged
    // into a neighbouring run.
    bool invalid = r == kRuneError && n == 1;
    if (!invalid) {
      // Valid runes are copied as the bytes they came in, with no re-encoding.
      out.append(s.data(), n);
    } else if (!inInvalidRun) {
      appendRune(&out, kRuneError);
    }
    // Remembers whether the last rune was bad, so that only the first byte of a run writes a
    // replacement: "a", FF, FE, "b" gives "a", one U+FFFD, "b". The case mapping would write two.
    inInvalidRun = invalid;
    s.remove_prefix(n);
  }
  return out;
}

// Assigns *out on every path, so callers may ignore the result and use the value, as boundedLimit
// and parseIntAny do.
bool parseInt64(std::string_view s, int64_t* out) {
  *out = 0;
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // from_chars would stop at the first non-digit and accept "12x" as 12, so all characters are
  // checked beforehand. With one sign already removed, this also refuses "+-5", a lone sign and
  // inner blanks.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return false;
  }
  // Parse the magnitude as unsigned so that the most negative value fits.
  uint64_t magnitude;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  // The negative side reaches one further: 9223372036854775808 is allowed after "-" and out of
  // range without it.
  uint64_t limit = negative ? kMax + 1 : kMax;
  // The error code must be tested first, because from_chars leaves magnitude unset when the digits
  // do not fit in 64 bits.
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    *out = negative ? std::numeric_limits<int64_t>::min()
                    : std::numeric_limits<int64_t>::max();
    return false;
  }
  *out = negative ? static_cast<int64_t>(0 - magnitude)
                  : static_cast<int64_t>(magnitude);
  return true;
}

// "a+b%2B" gives "a b+": the plus is replaced only where it stands raw, not where an escape
// produces it.
bool queryUnescape(std::string_view in, std::string* out) {
  return unescape(in, true, out);
}

bool pathUnescape(std::string_view in, std::string* out) {
  return unescape(in, false, out);
}

// The inverse of queryUnescape for any bytes: a blank becomes "+" and a real plus becomes %2B, so
// the two stay apart. "a b&c" gives "a+b%26c".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
        (u >= '0' && u <= '9') || u == '-' || u == '_' || u == '.' ||
        u == '~') {
      out.push_back(c);
    } else if (u == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    }
  }
  return out;
}

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The ranges are plain ASCII and independent of the locale, so bytes of multi-byte characters are
// never unreserved.
bool isUnreserved(unsigned char u) {
  return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
         u == '-' || u == '_' || u == '.' || u == '~';
}

void appendEscaped(std::string* out, unsigned char u) {
  out->push_back('%');
  out->push_back(kUpperHex[u >> 4]);
  out->push_back(kUpperHex[u & 0xF]);
}

}  // namespace

// Expects a decoded path: "%" is escaped too, so "/a b%" gives "/a%20b%25" and a second call would
// escape the percent signs again. "?" and "#" are also escaped, which keeps them from ending the
// path.
std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (isUnreserved(u) || std::string_view("$&+,/:;=@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      appendEscaped(&out, u);
    }
  }
  return out;
}

// Since "%" passes through, existing escapes survive and a second call changes nothing. "q=a b#c"
// gives "q=a%20b%23c"; the blank becomes %20 here, not "+".
std::string escapeRawQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (isUnreserved(u) || std::string_view("!$&'()*+,;=:@/?%").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      appendEscaped(&out, u);
    }
  }
  return out;
}

bool hasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, a signed char from 0x80 on would be below 0x20 and UTF-8 text would count
    // as control characters.
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

bool decodeRequestPath(std::string_view raw, std::string* out) {
  std::string decoded;
  // The control check runs on the decoded text, as "%0A" looks harmless in its raw form. *out is
  // written only when both steps succeed.
  if (!pathUnescape(raw, &decoded) || hasControlChar(decoded)) return false;
  *out = std::move(decoded);
  return true;
}

// One pass over the input, so the "&" of an entity just written is not escaped again. Calling it
// on text already escaped does change it: "&amp;" becomes "&amp;amp;".
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Adds to *out without clearing it and keeps going after a bad piece. "a=1&b=%zz&c" adds a = "1"
// and c = "", and returns false.
bool parseQuery(std::string_view raw, QueryPairs* out) {
  bool ok = true;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view()
                                        : raw.substr(amp + 1);
    // Semicolons are refused as separators, and the whole piece is dropped; an escaped %3B is not
    // affected, as the test sees the raw text.
    if (piece.find(';') != std::string_view::npos) {
      ok = false;
      continue;
    }
    // Empty pieces, as in "a=1&&b=2", are skipped without counting as an error.
    if (piece.empty()) continue;
    // Splits at the first "=" before decoding, so later "=" signs and an escaped %3D stay in the
    // key or value they belong to.
    size_t eq = piece.find('=');
    std::string_view rawKey = piece.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos
                                    ? std::string_view()
                                    : piece.substr(eq + 1);
    std::string key, value;
    if (!queryUnescape(rawKey, &key) || !queryUnescape(rawValue, &value)) {
      ok = false;
      continue;
    }
    out->emplace_back(std::move(key), std::move(value));
  }
  return ok;
}

// Returns a copy. A missing key and a key with an empty value look the same to the caller.
std::string queryFirst(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace lw
