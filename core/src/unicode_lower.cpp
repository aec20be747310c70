/*
 * Lower-cases UTF-8 text, with a short path for pure ASCII. Other text is decoded into code points
 * first, because a capital sigma depends on the letters around it, and is then mapped one code
 * point at a time and encoded again. Bytes that do not decode travel beside the code points and
 * come out as they were.
 */
#include "unicode_lower.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace quillet::text {

namespace {

struct LowerPair {
    char32_t from;
    char32_t to;
};
struct LowerMulti {
    char32_t from;
    char32_t to[3];
    int len;
};
struct CpRange {
    char32_t lo;
    char32_t hi;
};

#include "unicode_lower_table.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The table must be sorted by `lo` without overlaps, since only the last range starting at or
// below `cp` is tested. With ranges 10-20 and 30-40, 25 lands on 10-20 and fails its upper bound.
template <std::size_t N>
bool in_ranges(const CpRange (&table)[N], char32_t cp) {
    auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                               [](char32_t c, const CpRange& r) { return c < r.lo; });
    if (it == std::begin(table)) return false;
    --it;
    return cp >= it->lo && cp <= it->hi;
}

bool is_cased(char32_t cp) { return in_ranges(kCasedRanges, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(kCaseIgnorableRanges, cp); }

// The two vectors run in parallel, one entry each per decoded item, so an index into `cps` also
// finds its byte in `raw`.
struct Decoded {
    std::vector<char32_t> cps;  // kInvalid marks a raw byte kept in `raw`
    std::vector<unsigned char> raw;
};

Decoded decode(std::string_view s) {
    Decoded d;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        int len = b0 < 0x80           ? 1
                  : (b0 >> 5) == 0x6  ? 2
                  : (b0 >> 4) == 0xE  ? 3
                  : (b0 >> 3) == 0x1E ? 4
                                      : 0;
        char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        // A sequence cut off by the end of the text fails here, before the loop could read past
        // it.
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (ok) {
            // The smallest code point each length may encode, indexed by length. Bytes C0 80
            // decode to 0, below 0x80, so this overlong form is refused, as are surrogates and
            // values above 0x10FFFF.
            static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!ok) {
            d.cps.push_back(kInvalid);
            d.raw.push_back(b0);
            // Only the lead byte is given up, so the next byte gets its own chance: in E2 41 the
            // E2 is kept raw and the 41 is still read as "A".
            ++i;
            continue;
        }
        d.cps.push_back(cp);
        d.raw.push_back(0);
        i += len;
    }
    return d;
}

// Final_Sigma: a cased letter before (case-ignorables skipped) and none after.
bool sigma_is_final(const std::vector<char32_t>& cps, std::size_t i) {
    std::size_t j = i;
    // Stays false when nothing but case-ignorables precedes, so a sigma standing alone becomes σ,
    // while the last one of ΟΔΟΣ becomes ς.
    bool before = false;
    while (j > 0) {
        --j;
        if (cps[j] != kInvalid && is_case_ignorable(cps[j])) continue;
        before = cps[j] != kInvalid && is_cased(cps[j]);
        break;
    }
    if (!before) return false;
    for (std::size_t k = i + 1; k < cps.size(); ++k) {
        if (cps[k] != kInvalid && is_case_ignorable(cps[k])) continue;
        // The first code point that is not ignorable decides. A raw byte counts as uncased and so
        // ends the word.
        return !(cps[k] != kInvalid && is_cased(cps[k]));
    }
    return true;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
    // Plain ASCII is the common case of every caller.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return (c & 0x80) == 0; })) {
        std::string out(utf8);
        for (auto& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    const Decoded d = decode(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < d.cps.size(); ++i) {
        const char32_t cp = d.cps[i];
        if (cp == kInvalid) {
            out += static_cast<char>(d.raw[i]);
            continue;
        }
        // Sigma is settled before the tables are consulted, as they map a code point without
        // seeing its neighbours.
        if (cp == kCapitalSigma) {
            append_utf8(sigma_is_final(d.cps, i) ? kFinalSigma : kSmallSigma, out);
            continue;
        }
        auto multi = std::find_if(std::begin(kLowerMulti), std::end(kLowerMulti),
                                  [cp](const LowerMulti& m) { return m.from == cp; });
        if (multi != std::end(kLowerMulti)) {
            for (int k = 0; k < multi->len; ++k) append_utf8(multi->to[k], out);
            continue;
        }
        // Binary search, so `kLowerSingle` must be sorted by `from`. A code point without an entry
        // is written back unchanged.
        auto it = std::lower_bound(std::begin(kLowerSingle), std::end(kLowerSingle), cp,
                                   [](const LowerPair& p, char32_t c) { return p.from < c; });
        append_utf8(it != std::end(kLowerSingle) && it->from == cp ? it->to : cp, out);
    }
    return out;
}

// Picks the shortest form and does not check that `cp` is a scalar value. U+03C3 takes two bytes:
// 0xC0 | 0x0F gives CF, and 0x80 | 0x03 gives 83.
void append_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace quillet::text
