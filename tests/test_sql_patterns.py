"""`$regex` patterns on SQLite, PostgreSQL and MariaDB as MongoDB reads them (PCRE): each engine
gives MongoDB's documents or the translation refuses, naming what the engine's regular
expressions lack, and no pattern reaches a server that cannot compile it. SQLite runs the
README's REGEXP over Python's re, PostgreSQL its own regular expressions, MariaDB PCRE itself.

The reference (mongomock) reads patterns with Python's re; where that reads one otherwise than
PCRE, a case gives `means`, a Python pattern meaning what MongoDB's does, and MongoDB's documents
are those it finds. Case-insensitive letters are checked against Unicode's case folding, which
MongoDB's i option follows and the generated table core/src/unicode_fold_table.inc holds where a
letter has partners beyond its upper and lower case."""

import re
import unicodedata
from pathlib import Path

import pytest

from differential import case, find, make_registry, run_case
from engines import shared_engine

WORD = {"name": "Word", "collection": "words", "timestamps": False, "fields": {"s": "string"}}
MODELS = [WORD]
TEXTS = ["foobar", "fOObar", "FOO", "a\n", "a", "ab", "abc", "aab", "aabb", "b", "c", "", "aa0",
         "a\nb", "a.b", "axb", "a\x08", "\x1bc", "\x01", "i", "I", "ı", "İ"]
DOCS = {"Word": [{"_id": f"w{n:02}", "s": t} for n, t in enumerate(TEXTS)]}

# Refused on the engines that rewrite patterns; MariaDB reads PCRE itself.
REWRITERS_REFUSE = {"sqlite": "refused", "postgresql": "refused"}


def words(name, pattern, options=None, means=None, **kw):
    cond = {"$regex": pattern, **({"$options": options} if options else {})}
    if means is not None:
        kw["reference_ids"] = [d["_id"] for d in DOCS["Word"] if re.search(means, d["s"])]
    return case(name, find("words", {"s": cond}, {"_id": 1}), **kw)


PATTERNS = [
    # Python's re takes options only at the very start, PostgreSQL has no form of them past it.
    words("a flag in mid-pattern", "f(?i)OO", means="f(?i:OO)", expect=REWRITERS_REFUSE,
          message="行内修饰符 (?i)"),
    words("leading option groups", "(?i)(?s)^FOO"),
    # Read as PCRE reads them where an engine spells them otherwise.
    words("end or before a final line end", "a\\Z", means="a(?=\n?\\Z)"),
    words("the very end", "a\\z", means="a\\Z"),
    words("multi-line caret not after a final line end", "^$", "m",
          means="(?m)(?:\\A|^(?!\\Z))$"),
    words("no word boundary in an empty text", "^\\B$", means="^(?:\\B|\\A\\Z)$"),
    words("characters by hexadecimal and octal code", "\\x{61}\\o{142}\\143", means="abc"),
    words("escape and control characters", "^\\e|^\\cA$", means="^\x1b|^\x01$"),
    words("digits past the groups opened are octal", "(a)\\10", means="(a)\x08"),
    # A repeated reference to a group that took nothing; a digit after a reference, its blank
    # gone under x.
    words("a repeated reference to an empty capture", "^(a*)\\1{2}b"),
    words("a digit after a reference", "^(a)\\1 0", "x", means="^aa0"),
    words("lookbehind of branches of two lengths", "(?<=a|aa)b$",
          means="(?:(?<=a)|(?<=aa))b$"),
    words("negative lookbehind of two lengths", "(?<!a|xa)b$", means="(?<!a)(?<!xa)b$"),
    words("blank before a lazy mark under x", "^a + ? b", "x", means="^a+?b"),
    words("PCRE's blank beyond ASCII under x", "^a\u2028b$", "x", means="^ab$"),
    words("dotless and dotted i apart from i", "^i$", "i", means="^[iI]$"),
    # What PostgreSQL lacks; Python's re has it.
    words("named group and its reference", "(?<n>a)\\k<n>", means="(?P<n>a)(?P=n)",
          expect={"postgresql": "refused"}, message="命名分组 (?<n>"),
    words("possessive repeat", "^a++b", expect={"postgresql": "refused"},
          message="占有量词 ++"),
    words("atomic group", "(?>a+)ab", expect={"postgresql": "refused"}, message="原子分组 (?>"),
    words("scoped options", "(?i:f)oo", expect={"postgresql": "refused"},
          message="带范围的修饰符 (?i:"),
    # What Python's re lacks or reads otherwise; PostgreSQL has it.
    words("POSIX class", "^[[:alpha:]]{3}$", means="^[A-Za-z]{3}$",
          expect={"sqlite": "refused"}, message="POSIX 字符类 [:alpha:]"),
    # What neither has.
    words("quoted text", "\\Qa.b\\E", means="a\\.b", expect=REWRITERS_REFUSE, message="转义 \\Q"),
    words("conditional group", "^(a)?(?(1)b|c)$", expect=REWRITERS_REFUSE,
          message="条件分组 (?("),
    words("recursion", "^(a(?1)?b)$", means="^(ab|aabb)$", expect=REWRITERS_REFUSE,
          message="递归或子模式调用 (?1)"),
    words("reference to a group not yet closed", "(a\\1)b", means="(?!)",
          expect=REWRITERS_REFUSE, message="引用未闭合分组的反向引用 \\1"),
    # What PCRE itself does not compile is refused on every engine, MariaDB's included, rather
    # than left to fail at the server.
    words("a repeat whose bounds are out of order", "a{3,2}", expect="refused",
          message="上下界逆序的重复 {3,2}"),
    words("a group left open", "(a|b", expect="refused", message="未闭合的分组 ("),
    # A reference ahead holds once its group comes; to a group the pattern never has, PCRE
    # compiles nothing.
    words("a reference to a group the pattern lacks", "(a)b\\2", expect="refused",
          message="分组的反向引用 \\2"),
    words("a reference to a name the pattern lacks", "(?<n>a)\\k<m>", expect="refused"),
    words("a reference to a group that comes later", "\\1(a)b", means="(?!)",
          expect=REWRITERS_REFUSE),
]


@pytest.mark.parametrize("c", PATTERNS)
def test_pattern_matches_what_mongodb_matches(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


# ---- case-insensitive letters -----------------------------------------------------------------

TABLE = Path(__file__).resolve().parent.parent / "core" / "src" / "unicode_fold_table.inc"


def table_classes():
    text = TABLE.read_text()
    body = text[text.index("kFoldClasses[] = {"):]
    body = body[body.index("{") + 1:body.index("};")]
    numbers = [int(n, 0) for n in re.findall(r"0x[0-9A-F]+|\d+", body)]
    classes, at = [], 0
    while at < len(numbers):
        size = numbers[at]
        classes.append(frozenset(chr(c) for c in numbers[at + 1:at + 1 + size]))
        at += 1 + size
    return classes


CLASSES = table_classes()
CLASS_OF = {c: cls for cls in CLASSES for c in cls}
# Python's re folds these four together; Unicode's case folding, and PCRE, keep I with i and
# each of the others alone.
TURKISH_I = "iIıİ"


def case_partners(c):
    """The letters MongoDB's i option takes for `c`: its class of Unicode's simple case folding."""
    if c in CLASS_OF:
        return CLASS_OF[c]
    return frozenset({c} | {p for p in (c.lower(), c.upper())
                            if len(p) == 1 and p.casefold() == c.casefold()})


def cased_letters():
    return [chr(cp) for cp in range(0x110000)
            if not 0xD800 <= cp <= 0xDFFF and (
                unicodedata.category(chr(cp)) in ("Lu", "Ll", "Lt")
                or chr(cp).lower() != chr(cp) or chr(cp).upper() != chr(cp)
                or chr(cp).casefold() != chr(cp))]


def test_fold_table_is_what_python_re_folds_together():
    letters = cased_letters()
    everything = "".join(letters)
    for c in letters:
        if c in TURKISH_I:
            continue
        folded = frozenset(re.findall(re.escape(c), everything, re.IGNORECASE))
        assert folded == case_partners(c), f"U+{ord(c):04X} {c}"
        # Outside the table a letter has one partner at most, its upper or lower case, which
        # an engine folding letter by letter finds by itself.
        if c not in CLASS_OF:
            assert len(folded) <= 2 and folded <= {c, c.lower(), c.upper()}, f"U+{ord(c):04X}"
    # Python's re folds the dotless and dotted i's with I and i, which the SQLite host's
    # patterns are written around.
    for c in TURKISH_I:
        assert set(re.findall(re.escape(c), everything, re.IGNORECASE)) == set(TURKISH_I), c


LETTERS = sorted(set(CLASS_OF) | set(TURKISH_I) | set("éÉ"))
LETTER_DOCS = {"Word": [{"_id": f"l{n:03}", "s": c} for n, c in enumerate(LETTERS)]}
# Classes Unicode 15.1 made (the table's Unicode): the PCRE2 of the MariaDB under test (10.42,
# Unicode 14) keeps their letters apart, as the README lists.
UNICODE_15_1 = set("\u0390\u1fd3\u03b0\u1fe3\ufb05\ufb06")
RANGES = ["a-z", "A-Z", "h-j", "\u0100-\u017f", "\u03b1-\u03c9", "\u1c80-\u1c88", "\u01c4-\u01c6"]


def partners_on(engine_name):
    if engine_name == "mysql":
        return lambda c: frozenset({c}) if c in UNICODE_15_1 else case_partners(c)
    return case_partners


def letter_patterns(partners):
    """(pattern, the letters matched with it under i) for each letter alone, in a bracket and in
    a negated bracket, and for ranges, plain and negated."""
    every = set(LETTERS)
    out = []
    for c in LETTERS:
        e = re.escape(c)
        out += [(f"^{e}$", partners(c)), (f"^[{e}]$", partners(c)),
                (f"^[^{e}]$", every - partners(c))]
    for r in RANGES:
        lo, hi = r.split("-")
        held = {d for d in LETTERS if any(lo <= p <= hi for p in partners(d))}
        out += [(f"^[{r}]$", held), (f"^[^{r}]$", every - held)]
    return out


def test_case_insensitive_letters_fold_as_mongodb_folds(engine_name):
    reg = make_registry(MODELS)

    def fill(eng):
        eng.create(*MODELS)
        eng.insert("words", LETTER_DOCS["Word"])

    engine, _ = shared_engine(engine_name, ("letters",), fill)
    by_id = {d["_id"]: d["s"] for d in LETTER_DOCS["Word"]}
    wrong = []
    for pattern, expected in letter_patterns(partners_on(engine_name)):
        cmd = find("words", {"s": {"$regex": pattern, "$options": "i"}}, {"_id": 1})
        got = {by_id[d["_id"]] for d in engine.read(reg, cmd)}
        if got != expected:
            wrong.append(f"{pattern!r}: missing {sorted(expected - got)}, "
                         f"extra {sorted(got - expected)}")
    assert not wrong, "\n".join(wrong)
