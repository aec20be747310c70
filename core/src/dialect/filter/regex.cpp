#include "dialect/filter/regex.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "dialect/filter/regex_set.hpp"

namespace quillet::dialect::filter {

namespace {

using Construct = Backend::RegexConstruct;

// The "$options" letters every engine can be told about.
constexpr std::string_view kOptionLetters = "imsx";

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The largest repeat count PCRE compiles.
constexpr std::size_t kPcreRepeatLimit = 65535;

std::string_view construct_name(Construct c) {
    switch (c) {
        case Construct::InlineOptions:
            return "行内修饰符";
        case Construct::ScopedOptions:
            return "带范围的修饰符";
        case Construct::NamedGroup:
            return "命名分组";
        case Construct::AtomicGroup:
            return "原子分组";
        case Construct::Possessive:
            return "占有量词";
        case Construct::RepeatedAssertion:
            return "重复的断言";
        case Construct::PosixClass:
            return "POSIX 字符类";
        case Construct::NegatedPosixClass:
            return "取反的 POSIX 字符类";
        case Construct::CaseClass:
            return "大小写字符类";
        case Construct::VariableLookbehind:
            return "长度不定的后顾断言";
        case Construct::AssertionReference:
            return "与断言内捕获分组相关的反向引用";
        case Construct::ReferenceAhead:
            return "引用未闭合分组的反向引用";
        case Construct::LongReference:
            return "两位数以上的反向引用";
        case Construct::OpenRepeat:
            return "各版本 PCRE 读法不同的重复";
        case Construct::Conditional:
            return "条件分组";
        case Construct::Recursion:
            return "递归或子模式调用";
        case Construct::BranchReset:
            return "分支重置分组";
        case Construct::Callout:
            return "标注";
        case Construct::Verb:
            return "控制动词";
    }
    return "";
}

std::string unread_message(Backend b, std::string_view what, std::string_view col) {
    return "$regex 的模式含" + std::string(what) + "：后端 " + std::string(b.as_str()) +
           " 的正则表达式不支持它或读作他义（字段 " + std::string(col) + "），拒绝翻译该条件";
}

std::string invalid_message(std::string_view what, std::string_view col) {
    return "$regex 的模式不是有效的正则表达式（" + std::string(what) + "；字段 " +
           std::string(col) + "），拒绝翻译该条件";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code point at `at` and its length in bytes; a byte that starts no valid sequence stands
// for itself (it is no letter).
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    const std::size_t len = b0 < 0x80           ? 1
                            : (b0 >> 5) == 0x6  ? 2
                            : (b0 >> 4) == 0xE  ? 3
                            : (b0 >> 3) == 0x1E ? 4
                                                : 0;
    if (len <= 1 || at + len > s.size()) return {b0, 1};
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[at + k]);
        if ((b & 0xC0) != 0x80) return {b0, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

// Blanks PCRE skips under x beyond ASCII's, which Python's re reads as characters: NEL, the
// left-to-right and right-to-left marks, and the line and paragraph separators.
bool pcre_extended_blank(char32_t c) {
    return c == 0x85 || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029;
}

// The lengths of text a part of a pattern can match, for the lookbehinds of engines that take
// only one length.
struct Width {
    std::size_t min = 0;
    std::size_t max = 0;
    bool fixed() const { return min == max; }
};

std::size_t add_sat(std::size_t a, std::size_t b) {
    return a > kUnbounded - b ? kUnbounded : a + b;
}
std::size_t mul_sat(std::size_t a, std::size_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kUnbounded / b ? kUnbounded : a * b;
}
Width operator+(Width a, Width b) { return {add_sat(a.min, b.min), add_sat(a.max, b.max)}; }

struct Flags {
    bool i = false;
    bool m = false;
    bool s = false;
    bool x = false;
};

enum class GroupKind { Root, Plain, Capture, Lookahead, Lookbehind, NegativeLookbehind };

struct Frame {
    GroupKind kind = GroupKind::Root;
    Flags flags;
    std::size_t capture = 0;        // its number when it captures
    std::size_t opener = 0;         // where its opener starts in the output
    std::size_t body = 0;           // where its body starts
    std::vector<std::size_t> bars;  // where its top-level "|" stand
    std::vector<Width> branches;    // the widths of the branches before the current one
    Width branch;                   // the current branch so far
    Width before;                   // the current branch before its last atom
    Width atom;                     // its last atom
    bool assertion = false;         // it or a group around it is a lookaround
};

// What the pattern holds just before the current position, for the repeats that may follow.
enum class Last { Nothing, Atom, Assertion, Lookaround, Repeat };

class Writer {
  public:
    Writer(Backend backend, std::string_view pattern, Flags flags, std::string_view col)
        : b_(backend), p_(pattern), col_(col) {
        Frame root;
        root.flags = flags;
        frames_.push_back(std::move(root));
    }

    Result<std::string> write() {
        while (i_ < p_.size() && !error_) step();
        if (!error_ && frames_.size() > 1) invalid("未闭合的分组 (");
        // A reference ahead holds once its group comes later; to none the pattern has, PCRE
        // compiles nothing.
        for (const auto& [number, text] : ahead_) {
            if (number > closed_.size()) invalid("引用不存在的分组的反向引用 " + text);
        }
        for (const auto& [name, text] : ahead_names_) {
            if (!names_.contains(name)) invalid("引用不存在的分组的反向引用 " + text);
        }
        if (error_) return fail(*error_);
        return prefix() + out_;
    }

    // Whether the pattern read so far is one PCRE would not compile (rather than one the engine
    // reads otherwise or not at all).
    bool found_invalid() const { return invalid_; }

  private:
    Backend b_;
    std::string_view p_;
    std::string_view col_;
    std::size_t i_ = 0;
    std::string out_;
    std::vector<Frame> frames_;
    Last last_ = Last::Nothing;
    std::vector<bool> closed_;        // by group number - 1
    std::vector<bool> in_assertion_;  // by group number - 1
    std::map<std::string, std::size_t, std::less<>> names_;
    // References read before their group (by number or by name), with their text, on an engine
    // that takes them: whether the group comes is known at the end.
    std::vector<std::pair<std::size_t, std::string>> ahead_;
    std::vector<std::pair<std::string, std::string>> ahead_names_;
    std::size_t reference_end_ = std::string::npos;  // where the last reference written ends
    std::optional<std::string> error_;
    bool invalid_ = false;

    Frame& frame() { return frames_.back(); }
    const Flags& flags() { return frames_.back().flags; }
    char at(std::size_t k) const { return k < p_.size() ? p_[k] : '\0'; }

    void invalid(std::string_view what) {
        if (error_) return;
        error_ = invalid_message(what, col_);
        invalid_ = true;
    }
    void unread(std::string_view what) {
        if (!error_) error_ = unread_message(b_, what, col_);
    }
    void refuse(Construct c, std::string_view text) {
        unread(std::string(construct_name(c)) + " " + std::string(text));
    }
    // Whether the engine reads `c`; refused, naming it, when not.
    bool reads(Construct c, std::string_view text) {
        if (b_.reads_regex(c)) return true;
        refuse(c, text);
        return false;
    }

    // The pattern's global options, as the engine takes them at its start. Under x the blanks
    // and comments are gone from the text already, so it is not passed on.
    std::string prefix() const {
        const Flags& f = frames_.front().flags;
        std::string group;
        if (f.i) group += 'i';
        if (b_.rewrites_regex_flags()) {
            if (f.m) group += 'w';  // PostgreSQL's "^" and "$" at line ends, "." unchanged
        } else {
            if (f.m) group += 'm';
            if (f.s) group += 's';
        }
        return group.empty() ? std::string() : "(?" + group + ")";
    }

    void atom(Width w) {
        Frame& f = frame();
        f.before = f.branch;
        f.atom = w;
        f.branch = f.before + w;
        last_ = Last::Atom;
    }
    void assertion() {
        Frame& f = frame();
        f.before = f.branch;
        f.atom = {};
        last_ = Last::Assertion;
    }

    void step() {
        if (flags().x && skip_extended_blank()) return;
        switch (p_[i_]) {
            case '\\':
                return escape();
            case '(':
                return open();
            case ')':
                return close();
            case '|':
                return bar();
            case '[':
                return bracket();
            case '*':
                ++i_;
                return repeat(0, kUnbounded, "*");
            case '+':
                ++i_;
                return repeat(1, kUnbounded, "+");
            case '?':
                ++i_;
                return repeat(0, 1, "?");
            case '{':
                return brace();
            case '.':
                ++i_;
                out_ += b_.rewrites_regex_flags() && !flags().s ? "[^\\n]" : ".";
                return atom({1, 1});
            case '^':
                ++i_;
                // Python's re and PostgreSQL let a multi-line "^" match after a final line end;
                // PCRE does not.
                out_ += flags().m ? "(?:\\A|^(?!\\Z))" : "^";
                return assertion();
            case '$':
                ++i_;
                // PostgreSQL's "$" without line ends is the very end alone; PCRE's also stands
                // before a final line end.
                out_ += b_.rewrites_regex_flags() && !flags().m ? "(?=\\n?$)" : "$";
                return assertion();
            default: {
                const auto [cp, len] = decode(p_, i_);
                std::string text(p_.substr(i_, len));
                i_ += len;
                return literal(cp, std::move(text));
            }
        }
    }

    // Under x: an ASCII or PCRE blank, or a "#" comment to the line end, skipped.
    bool skip_extended_blank() {
        const char c = p_[i_];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            ++i_;
            return true;
        }
        if (c == '#') {
            const auto eol = p_.find('\n', i_);
            i_ = eol == std::string_view::npos ? p_.size() : eol + 1;
            return true;
        }
        const auto [cp, len] = decode(p_, i_);
        if (!pcre_extended_blank(cp)) return false;
        i_ += len;
        return true;
    }

    // A "(?#…)" comment, skipped; false at anything else.
    bool skip_comment_group() {
        if (!p_.substr(i_).starts_with("(?#")) return false;
        const auto close = p_.find(')', i_ + 3);
        if (close == std::string_view::npos) {
            invalid("未闭合的注释 (?#");
            i_ = p_.size();
        } else {
            i_ = close + 1;
        }
        return true;
    }

    // ---- characters ------------------------------------------------------------------------

    void literal(char32_t cp, std::string text) {
        if (flags().i) {
            CharSet set;
            set.members.push_back(SetMember{cp, cp, text, text});
            text = set_text(b_, set, true, true);
        }
        // A digit right after a reference would read as part of its number.
        if (out_.size() == reference_end_ && !text.empty() && is_digit(text.front()))
            text = "[" + text + "]";
        out_ += text;
        atom({1, 1});
    }

    // The character of an escape "\a", "\e", "\f", "\n", "\r", "\t", "\xhh", "\x{h…}", "\o{…}"
    // or "\cX" at i_ (and "\b", a backspace, in brackets), with its text; i_ moves past it.
    // Nothing for another escape, or when it is malformed (then error_ is set).
    std::optional<std::pair<char32_t, std::string>> character_escape(bool in_brackets) {
        const char l = at(i_ + 1);
        auto plain = [&](char32_t cp) {
            i_ += 2;
            return std::make_pair(cp, std::string{'\\', l});
        };
        auto spelled = [&](char32_t cp, std::size_t end) {
            i_ = end;
            return std::make_pair(cp, b_.regex_code_point(cp));
        };
        switch (l) {
            case 'a':
                return plain(0x07);
            case 'f':
                return plain(0x0C);
            case 'n':
                return plain(0x0A);
            case 'r':
                return plain(0x0D);
            case 't':
                return plain(0x09);
            case 'e':
                return spelled(0x1B, i_ + 2);
            case 'b':
                if (!in_brackets) return std::nullopt;
                return spelled(0x08, i_ + 2);
            case 'c': {
                const char c = at(i_ + 2);
                if (i_ + 2 >= p_.size() || c < 0x20 || c > 0x7E) {
                    invalid("不完整的转义 \\c");
                    return std::nullopt;
                }
                const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
                return spelled(static_cast<char32_t>(upper ^ 0x40), i_ + 3);
            }
            case 'x':
            case 'o': {
                const int base = l == 'x' ? 16 : 8;
                auto digit = [&](char c) {
                    const int v = hex_value(c);
                    return v >= 0 && v < base ? v : -1;
                };
                std::size_t j = i_ + 2;
                char32_t cp = 0;
                if (at(j) == '{') {
                    std::size_t k = j + 1;
                    for (; k < p_.size() && digit(p_[k]) >= 0; ++k)
                        cp = std::min<char32_t>(0x110000, cp * base + digit(p_[k]));
                    if (k == j + 1 || at(k) != '}' || cp > 0x10FFFF ||
                        (cp >= 0xD800 && cp <= 0xDFFF)) {
                        invalid(std::string("不完整或越界的转义 \\") + l + "{");
                        return std::nullopt;
                    }
                    return spelled(cp, k + 1);
                }
                if (l == 'o') {
                    invalid("不完整的转义 \\o");
                    return std::nullopt;
                }
                // Up to two digits; none stands for NUL.
                for (int n = 0; n < 2 && digit(at(j)) >= 0; ++n, ++j) cp = cp * 16 + digit(at(j));
                return spelled(cp, j);
            }
            default:
                return std::nullopt;
        }
    }

    // Up to `most` octal digits from `from`, as the character they give.
    std::pair<char32_t, std::string> octal(std::size_t from, int most) {
        char32_t cp = 0;
        std::size_t j = from;
        for (int n = 0; n < most && is_octal(at(j)); ++n, ++j) cp = cp * 8 + (at(j) - '0');
        i_ = j;
        return {cp, b_.regex_code_point(cp)};
    }

    void escape() {
        if (i_ + 1 >= p_.size()) return invalid("末尾的反斜杠 \\");
        const char l = p_[i_ + 1];
        if (is_digit(l)) return digit_escape();
        if (is_letter(l)) {
            if (auto ch = character_escape(false)) return literal(ch->first, std::move(ch->second));
            if (error_) return;
            if (l == 'k' && (at(i_ + 2) == '<' || at(i_ + 2) == '\'' || at(i_ + 2) == '{'))
                return named_reference(3, at(i_ + 2) == '<' ? '>' : at(i_ + 2) == '{' ? '}' : '\'');
            auto spelling = b_.regex_escape(l, false);
            if (!spelling) return unread(std::string("转义 \\") + l);
            i_ += 2;
            out_ += *spelling;
            const bool word_class = std::string_view("dDsSwW").find(l) != std::string_view::npos;
            return word_class ? atom({1, 1}) : assertion();
        }
        const auto [cp, len] = decode(p_, i_ + 1);
        std::string text(p_.substr(i_ + 1, len));
        if (cp < 0x80) text = "\\" + text;
        i_ += 1 + len;
        literal(cp, std::move(text));
    }

    // A backslash and digits, read as PCRE reads them: a reference when below 10, led by 8 or 9,
    // or no greater than the capture groups opened so far; else up to three octal digits.
    void digit_escape() {
        const std::size_t from = i_ + 1;
        std::size_t end = from;
        while (end < p_.size() && is_digit(p_[end])) ++end;
        const std::string_view digits = p_.substr(from, end - from);
        if (digits[0] == '0') {
            auto [cp, text] = octal(from, 3);
            return literal(cp, std::move(text));
        }
        std::size_t number = 0;
        for (char d : digits)
            number = std::min<std::size_t>(kUnbounded / 16, number * 10 + (d - '0'));
        const bool reference =
            number < 10 || digits[0] == '8' || digits[0] == '9' || number <= closed_.size();
        if (!reference) {
            auto [cp, text] = octal(from, 3);
            return literal(cp, std::move(text));
        }
        const std::string text = "\\" + std::string(digits);
        i_ = end;
        if (digits.size() > 1) return refuse(Construct::LongReference, text);
        reference_to(number, text, text);
    }

    // A reference to group `number`, written as `written`; shown as `text`.
    void reference_to(std::size_t number, std::string_view text, const std::string& written) {
        if (number == 0 || number > closed_.size() || !closed_[number - 1]) {
            if (!reads(Construct::ReferenceAhead, text)) return;
            ahead_.emplace_back(number, std::string(text));
            out_ += "(?:" + written + ")";
            return atom({0, kUnbounded});
        }
        const bool near_assertion =
            frame().assertion || std::any_of(in_assertion_.begin(), in_assertion_.begin() + number,
                                             [](bool v) { return v; });
        if (near_assertion && !reads(Construct::AssertionReference, text)) return;
        // Bare: PostgreSQL's "(?:\1){2}" fails where the group took nothing, "\1{2}" holds.
        out_ += written;
        reference_end_ = out_.size();
        atom({0, kUnbounded});
    }

    // ---- repeats ---------------------------------------------------------------------------

    void repeat(std::size_t lo, std::size_t hi, std::string text) {
        if (last_ == Last::Nothing || last_ == Last::Assertion)
            return invalid("前面没有可重复内容的量词 " + text);
        if (last_ == Last::Repeat) return invalid("连用的量词 " + text);
        if (last_ == Last::Lookaround && !reads(Construct::RepeatedAssertion, text)) return;
        if (lo > kPcreRepeatLimit || (hi != kUnbounded && hi > kPcreRepeatLimit))
            return invalid("超过 65535 次的重复 " + text);
        if (hi != kUnbounded && lo > hi) return invalid("上下界逆序的重复 " + text);
        const std::size_t limit = b_.regex_repeat_limit();
        if (lo > limit || (hi != kUnbounded && hi > limit))
            return unread("超过 " + std::to_string(limit) + " 次的重复 " + text);
        out_ += text;
        // A lazy or possessive mark may follow, past the blanks and comments PCRE skips there.
        while (i_ < p_.size() && !error_ &&
               ((flags().x && skip_extended_blank()) || skip_comment_group())) {
        }
        if (error_) return;
        if (at(i_) == '+') {
            if (!reads(Construct::Possessive, text + "+")) return;
            out_ += '+';
            ++i_;
        } else if (at(i_) == '?') {
            out_ += '?';
            ++i_;
        }
        Frame& f = frame();
        const Width w{mul_sat(f.atom.min, lo), hi == kUnbounded ? (f.atom.max == 0 ? 0 : kUnbounded)
                                                                : mul_sat(f.atom.max, hi)};
        f.branch = f.before + w;
        last_ = Last::Repeat;
    }

    // "{n}", "{n,}" or "{n,m}" repeat; another brace is a character, except the forms later
    // PCRE versions read as repeats and earlier ones as text ("{,2}", "{ 2 }").
    void brace() {
        std::size_t j = i_ + 1;
        auto number = [&](std::size_t& value) {
            const std::size_t start = j;
            value = 0;
            while (j < p_.size() && is_digit(p_[j]))
                value = std::min<std::size_t>(kPcreRepeatLimit + 1, value * 10 + (p_[j++] - '0'));
            return j > start;
        };
        std::size_t lo = 0, hi = 0;
        if (number(lo)) {
            hi = lo;
            if (at(j) == ',') {
                ++j;
                if (!number(hi)) hi = kUnbounded;
            }
            if (at(j) == '}') {
                const std::string text(p_.substr(i_, j + 1 - i_));
                i_ = j + 1;
                return repeat(lo, hi, text);
            }
        }
        // Blanks around the bounds, or no lower bound.
        j = i_ + 1;
        bool digits = false;
        int commas = 0;
        while (j < p_.size() &&
               (is_digit(p_[j]) || p_[j] == ',' || p_[j] == ' ' || p_[j] == '\t')) {
            digits = digits || is_digit(p_[j]);
            commas += p_[j] == ',';
            ++j;
        }
        if (digits && commas <= 1 && at(j) == '}') {
            const std::string text(p_.substr(i_, j + 1 - i_));
            i_ = j + 1;
            return refuse(Construct::OpenRepeat, text);
        }
        ++i_;
        literal('{', "\\{");
    }

    // ---- groups ----------------------------------------------------------------------------

    void push(GroupKind kind, std::string opener) {
        Frame f;
        f.kind = kind;
        f.flags = frame().flags;
        f.assertion = frame().assertion || kind == GroupKind::Lookahead ||
                      kind == GroupKind::Lookbehind || kind == GroupKind::NegativeLookbehind;
        f.opener = out_.size();
        if (kind == GroupKind::Capture) {
            closed_.push_back(false);
            in_assertion_.push_back(f.assertion);
            f.capture = closed_.size();
        }
        out_ += opener;
        f.body = out_.size();
        frames_.push_back(std::move(f));
        last_ = Last::Nothing;
    }

    // The group opening at i_ up to its first `stop`, as written, for messages.
    std::string opening(std::string_view stops) const {
        const auto end = p_.find_first_of(stops, i_ + 1);
        const std::size_t n = end == std::string_view::npos ? p_.size() - i_ : end + 1 - i_;
        return std::string(p_.substr(i_, std::min<std::size_t>(n, 40)));
    }

    // A PCRE group name ending with `close` at i_ + `skip`; i_ moves past it.
    std::optional<std::string> group_name(std::size_t skip, char close) {
        std::size_t j = i_ + skip;
        const std::size_t start = j;
        while (j < p_.size() && (is_letter(p_[j]) || is_digit(p_[j]) || p_[j] == '_')) ++j;
        const std::string_view name = p_.substr(start, j - start);
        if (name.empty() || is_digit(name[0]) || name.size() > 32 || at(j) != close) {
            invalid("无效的分组名 " + opening(std::string(1, close)));
            return std::nullopt;
        }
        i_ = j + 1;
        return std::string(name);
    }

    void open() {
        if (skip_comment_group()) return;
        if (at(i_ + 1) == '*') return refuse(Construct::Verb, opening(")"));
        if (at(i_ + 1) != '?') {
            ++i_;
            return push(GroupKind::Capture, "(");
        }
        const std::string_view rest = p_.substr(i_ + 2);
        auto simple = [&](std::size_t len, GroupKind kind) {
            const std::string opener(p_.substr(i_, len));
            i_ += len;
            push(kind, opener);
        };
        if (rest.starts_with(":")) return simple(3, GroupKind::Plain);
        if (rest.starts_with("=") || rest.starts_with("!")) return simple(3, GroupKind::Lookahead);
        if (rest.starts_with("<=")) return simple(4, GroupKind::Lookbehind);
        if (rest.starts_with("<!")) return simple(4, GroupKind::NegativeLookbehind);
        if (rest.starts_with(">")) {
            if (!reads(Construct::AtomicGroup, "(?>")) return;
            return simple(3, GroupKind::Plain);
        }
        if (rest.starts_with("<") || rest.starts_with("'") || rest.starts_with("P<"))
            return named_group(rest.starts_with("P") ? 4 : 3, rest[0] == '\'' ? '\'' : '>');
        if (rest.starts_with("P=")) return named_reference(4, ')');
        if (rest.starts_with("|")) return refuse(Construct::BranchReset, "(?|");
        if (rest.starts_with("(")) return refuse(Construct::Conditional, "(?(");
        if (rest.starts_with("C")) return refuse(Construct::Callout, opening(")"));
        if (rest.starts_with("R") || rest.starts_with("&") || rest.starts_with("P>") ||
            (!rest.empty() && is_digit(rest[0])) ||
            ((rest.starts_with("+") || rest.starts_with("-")) && rest.size() > 1 &&
             is_digit(rest[1])))
            return refuse(Construct::Recursion, opening(")"));
        options_group();
    }

    void named_group(std::size_t skip, char close) {
        const std::string shown = opening(std::string(1, close));
        if (!reads(Construct::NamedGroup, shown)) return;
        auto name = group_name(skip, close);
        if (!name) return;
        if (names_.contains(*name)) return invalid("重名的分组 " + shown);
        names_.emplace(*name, closed_.size() + 1);
        // The one spelling every engine with named groups reads.
        push(GroupKind::Capture, "(?P<" + *name + ">");
    }

    // "(?P=n)", or "\k<n>", "\k'n'", "\k{n}": the name from i_ + `skip` up to `close`.
    void named_reference(std::size_t skip, char close) {
        const std::string shown = opening(std::string(1, close));
        if (!reads(Construct::NamedGroup, shown)) return;
        auto name = group_name(skip, close);
        if (!name) return;
        auto it = names_.find(*name);
        if (it == names_.end()) {
            if (!reads(Construct::ReferenceAhead, shown)) return;
            ahead_names_.emplace_back(*name, shown);
            out_ += "(?:(?P=" + *name + "))";
            return atom({0, kUnbounded});
        }
        reference_to(it->second, shown, "(?P=" + *name + ")");
    }

    // "(?flags)" or "(?flags:…)" past the leading options.
    void options_group() {
        std::size_t j = i_ + 2;
        while (j < p_.size() && (is_letter(p_[j]) || p_[j] == '-' || p_[j] == '^')) ++j;
        const char close = at(j);
        if (close != ')' && close != ':') return invalid("无法识别的分组 " + opening(")"));
        const std::string text(p_.substr(i_, j + 1 - i_));
        const std::string_view letters = p_.substr(i_ + 2, j - i_ - 2);
        // What PCRE takes: i m n s x U J, "^" first, one "-".
        const bool pcre =
            std::all_of(letters.begin(), letters.end(),
                        [](char c) {
                            return std::string_view("imnsxUJ-^").find(c) != std::string_view::npos;
                        }) &&
            std::count(letters.begin(), letters.end(), '-') <= 1 &&
            letters.find('^', 1) == std::string_view::npos;
        if (!pcre) return invalid("无法识别的修饰符 " + text);
        const bool plain = letters.find_first_not_of("imsx-") == std::string_view::npos &&
                           letters.find("xx") == std::string_view::npos;
        if (close == ')' || !plain) return refuse(Construct::InlineOptions, text);
        if (!reads(Construct::ScopedOptions, text)) return;
        i_ = j + 1;
        Flags f = flags();
        std::string on, off;
        bool set = true;
        for (char c : letters) {
            if (c == '-') {
                set = false;
                continue;
            }
            bool& flag = c == 'i' ? f.i : c == 'm' ? f.m : c == 's' ? f.s : f.x;
            flag = set;
            // x is spent here: its blanks and comments never reach the engine.
            std::string& side = set ? on : off;
            if (c != 'x' && side.find(c) == std::string::npos) side += c;
        }
        std::string opener = "(?" + on + (off.empty() ? "" : "-" + off) + ":";
        push(GroupKind::Plain, std::move(opener));
        frame().flags = f;
    }

    void close() {
        if (frames_.size() == 1) return invalid("多余的 )");
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        ++i_;
        f.branches.push_back(f.branch);
        Width w = f.branches.front();
        bool equal = true;
        for (const Width& b : f.branches) {
            w.min = std::min(w.min, b.min);
            w.max = std::max(w.max, b.max);
            equal = equal && b.fixed() && b.min == f.branches.front().min;
        }
        const bool behind =
            f.kind == GroupKind::Lookbehind || f.kind == GroupKind::NegativeLookbehind;
        if (behind && !equal && !b_.reads_regex(Construct::VariableLookbehind)) {
            const bool each_fixed = std::all_of(f.branches.begin(), f.branches.end(),
                                                [](const Width& b) { return b.fixed(); });
            if (!each_fixed) return refuse(Construct::VariableLookbehind, out_.substr(f.opener, 4));
            split_lookbehind(f);
        } else {
            out_ += ')';
        }
        if (f.kind == GroupKind::Capture) closed_[f.capture - 1] = true;
        if (f.kind == GroupKind::Lookahead || behind) {
            assertion();
            last_ = Last::Lookaround;
        } else {
            atom(w);
        }
    }

    // A lookbehind whose branches each have one length, but not the same: one lookbehind per
    // branch, which PCRE's reading of it is.
    void split_lookbehind(const Frame& f) {
        const std::string opener = out_.substr(f.opener, f.body - f.opener);
        std::vector<std::string> branches;
        std::size_t from = f.body;
        for (std::size_t bar : f.bars) {
            branches.push_back(out_.substr(from, bar - from));
            from = bar + 1;
        }
        branches.push_back(out_.substr(from));
        const bool negative = f.kind == GroupKind::NegativeLookbehind;
        std::string text = "(?:";
        for (std::size_t k = 0; k < branches.size(); ++k) {
            if (k > 0 && !negative) text += '|';
            text += opener + branches[k] + ")";
        }
        out_.resize(f.opener);
        out_ += text + ")";
    }

    void bar() {
        ++i_;
        Frame& f = frame();
        f.branches.push_back(f.branch);
        f.branch = f.before = f.atom = {};
        f.bars.push_back(out_.size());
        out_ += '|';
        last_ = Last::Nothing;
    }

    // ---- bracket expressions ----------------------------------------------------------------

    // Whether a POSIX form "[:…:]" ("[.….]", "[=…=]") starts with its delimiter at `from`, as
    // PCRE tells one; its closing delimiter's position when it does.
    std::optional<std::size_t> posix_end(std::size_t from) const {
        const char t = p_[from];
        for (std::size_t k = from + 1; k < p_.size(); ++k) {
            if (p_[k] == '\\' && (at(k + 1) == ']' || at(k + 1) == '\\')) {
                ++k;
            } else if ((p_[k] == '[' && at(k + 1) == t) || p_[k] == ']') {
                return std::nullopt;
            } else if (p_[k] == t && at(k + 1) == ']') {
                return k;
            }
        }
        return std::nullopt;
    }

    // One character of a bracket expression at i_, or a class (in `m`); false when refused.
    bool bracket_element(SetMember& m) {
        const char c = p_[i_];
        if (c == '[' && (at(i_ + 1) == ':' || at(i_ + 1) == '.' || at(i_ + 1) == '=')) {
            if (auto end = posix_end(i_ + 1)) return posix_class(m, *end);
        }
        if (c != '\\') {
            const auto [cp, len] = decode(p_, i_);
            m.lo = cp;
            m.lo_text = member_text(cp, std::string(p_.substr(i_, len)));
            i_ += len;
            return true;
        }
        if (i_ + 1 >= p_.size()) {
            invalid("末尾的反斜杠 \\");
            return false;
        }
        const char l = p_[i_ + 1];
        if (is_letter(l)) {
            if (auto ch = character_escape(true)) {
                m.lo = ch->first;
                m.lo_text = std::move(ch->second);
                return true;
            }
            if (error_) return false;
            auto spelling = b_.regex_escape(l, true);
            if (!spelling) {
                unread(std::string("转义 \\") + l);
                return false;
            }
            i_ += 2;
            m.is_class = true;
            m.class_text = *spelling;
            m.letter = l;
            return true;
        }
        if (is_octal(l)) {
            auto [cp, text] = octal(i_ + 1, 3);
            m.lo = cp;
            m.lo_text = std::move(text);
            return true;
        }
        // "\8", "\9" and the rest stand for themselves.
        const auto [cp, len] = decode(p_, i_ + 1);
        m.lo = cp;
        m.lo_text = member_text(cp, std::string(p_.substr(i_ + 1, len)));
        i_ += 1 + len;
        return true;
    }

    bool posix_class(SetMember& m, std::size_t end) {
        const std::string text(p_.substr(i_, end + 2 - i_));
        if (p_[i_ + 1] != ':') {
            invalid("不支持的排序元素 " + text);
            return false;
        }
        std::string_view name = p_.substr(i_ + 2, end - i_ - 2);
        m.posix_negated = name.starts_with("^");
        if (m.posix_negated) name.remove_prefix(1);
        static constexpr std::string_view kNames[] = {"alpha", "alnum", "ascii", "blank", "cntrl",
                                                      "digit", "graph", "lower", "print", "punct",
                                                      "space", "upper", "word",  "xdigit"};
        if (std::find(std::begin(kNames), std::end(kNames), name) == std::end(kNames)) {
            invalid("未知的 POSIX 字符类 " + text);
            return false;
        }
        if (!reads(Construct::PosixClass, text)) return false;
        if (m.posix_negated && !reads(Construct::NegatedPosixClass, text)) return false;
        if ((name == "upper" || name == "lower") && !reads(Construct::CaseClass, text))
            return false;
        m.is_class = true;
        m.class_text = text;
        m.posix = std::string(name);
        i_ = end + 2;
        return true;
    }

    void bracket() {
        // PCRE's word boundaries of POSIX's spelling, standing alone.
        for (std::string_view edge : {"[[:<:]]", "[[:>:]]"}) {
            if (!p_.substr(i_).starts_with(edge)) continue;
            if (!reads(Construct::PosixClass, edge)) return;
            i_ += edge.size();
            out_ += edge;
            return assertion();
        }
        const std::size_t start = i_;
        if ((at(start + 1) == ':' || at(start + 1) == '.' || at(start + 1) == '=') &&
            posix_end(start + 1))
            return invalid("字符类外的 POSIX 写法 " + opening("]"));
        ++i_;
        CharSet set;
        if (at(i_) == '^') {
            set.negated = true;
            ++i_;
        }
        for (bool first = true;; first = false) {
            if (i_ >= p_.size()) return invalid("未闭合的字符类 [");
            if (p_[i_] == ']' && !first) {
                ++i_;
                break;
            }
            SetMember m;
            const std::size_t from = i_;
            if (!bracket_element(m)) return;
            const bool range = at(i_) == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']';
            auto written = [&] { return std::string(p_.substr(from, i_ - from)); };
            if (range && m.is_class) return invalid("以字符类为端点的范围 " + written() + "-");
            if (range) {
                ++i_;
                SetMember hi;
                if (!bracket_element(hi)) return;
                if (hi.is_class) return invalid("以字符类为端点的范围 " + written());
                if (hi.lo < m.lo) return invalid("逆序的范围 " + written());
                m.hi = hi.lo;
                m.hi_text = std::move(hi.lo_text);
            } else {
                m.hi = m.lo;
            }
            set.members.push_back(std::move(m));
        }
        out_ += set_text(b_, set, flags().i, false);
        atom({1, 1});
    }
};

// A leading "(?flags)" of the pattern, read together with "$options": every engine takes such a
// group only at its very start, and one is written there. "(?xx)" is PCRE's own kind of x.
std::optional<std::string_view> leading_flags(std::string_view pattern) {
    if (!pattern.starts_with("(?")) return std::nullopt;
    const auto close = pattern.find(')', 2);
    if (close == std::string_view::npos || close == 2) return std::nullopt;
    const std::string_view letters = pattern.substr(2, close - 2);
    if (letters.find_first_not_of(kOptionLetters) != std::string_view::npos) return std::nullopt;
    if (std::count(letters.begin(), letters.end(), 'x') > 1) return std::nullopt;
    return letters;
}

}  // namespace

Result<std::string> engine_pattern(Backend backend, std::string_view pattern,
                                   std::string_view options, std::string_view col) {
    std::string letters(options);
    while (auto lead = leading_flags(pattern)) {
        letters += *lead;
        pattern.remove_prefix(lead->size() + 3);
    }
    auto has = [&](char c) { return letters.find(c) != std::string::npos; };
    const Flags flags{has('i'), has('m'), has('s'), has('x')};
    if (backend.reads_patterns_natively()) {
        // The engine reads PCRE itself and takes the pattern as written; one PCRE would not
        // compile is refused here as on the other engines, not left to fail at the server. The
        // reading stops at the first escape this reader does not know (`\p{L}`, which the
        // engine reads): past it the engine judges alone.
        Writer check(backend, pattern, flags, col);
        if (auto read = check.write(); !read && check.found_invalid()) return fail(read.error());
        std::string group;
        for (char c : kOptionLetters)
            if (has(c)) group.push_back(c);
        return group.empty() ? std::string(pattern) : "(?" + group + ")" + std::string(pattern);
    }
    return Writer(backend, pattern, flags, col).write();
}

}  // namespace quillet::dialect::filter
