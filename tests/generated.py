"""Seeded generation for the differential suite: models (declared types, relations, creator rules,
a unique key), documents (null, missing, arrays, objects, mixed types, ties) and requests (filters,
sorts, pages, groups, host stages, relation predicates, aggregate columns, updates with every
operator, upserts, removes, inserts; by the system and by limited callers), each run through the
planner on the MongoDB reference and on one SQL engine with the harness of differential.py.

Everything comes from `random.Random`, seeded by the seed: one seed is one world (models,
documents, RBAC grants) and its requests, the same on every run. `world(seed)` and
`requests(world, count)` build them; `run(stores_of(engine, world), request)` runs one request on
both stores and returns None when they agree (a refusal with a message, the planner's, the
translation's or restore_rows', counts as agreeing: the README lists refusals) or the difference as
a text: another answer, other table contents after a write, a server or driver error, the
reference refusing what the engine does. Both stores run the one planned command, so what the
planner decides shows only beside another plan: under their switches a write is also planned
again with a value in place of each null it sets, and run again over documents changed where the
caller does not read them (see "what a write is planned as"). tests/test_sql_generated.py runs a
fixed list of seeds; tests/explore_generated.py runs fresh ones and shrinks what it finds.

Where the reference and the engines differ in a way the README accepts, the generator does not
generate it, or the comparison normalises it away; each place says which difference it is."""

import collections
import copy
import os
import random
import re

import quillet_py
from differential import (Case, Refused, SqlRun, canon, check, key_of, make_registry, show,
                          translate)
from pipeline_support import new_db

# ---- faults being mended --------------------------------------------------------------------------
# Each switch makes the generator produce the inputs of one fault whose mend is under way (issue
# 53, items 1-12). Off, those inputs are left out, so the fixed seeds pass today; switch one on
# once its mend lands. QUILLET_GEN_MENDING="name,name" (or "all") switches them on for a run.
MENDING = {
    # 1: relation predicates, aggregate columns and writes by relation over related rows a member
    # reads through "creator" (or through an ownerOnly grant).
    "creator_stamp_in_subqueries": True,
    # 2: $sum / $avg over fields that hold no numbers (strings, dates; not booleans, which
    # mongomock adds as numbers).
    "non_number_sums": True,
    # 3: a host $group or $project naming a field the table has no column for.
    "host_stage_missing_names": True,
    # 4: the host's own $lookup stage.
    "host_lookup_stage": True,
    # 5: a declared field named `true` or `false`.
    "keyword_literal_columns": True,
    # 6: keys inside object fields beginning with "-" (MariaDB's paths).
    "dash_keys": True,
    # 6: names over 63 bytes (PostgreSQL's identifiers).
    "long_names": True,
    # 7: `__present` holding each key once after updates.
    "present_once": True,
    # 10: an object or a list written into a string column.
    "objects_into_string_columns": True,
    # 11: a synchronous computed column depending on an undeclared field.
    "undeclared_sync_dependency": True,
    # 12: model and field names holding non-ASCII letters, read through GQL.
    "non_ascii_gql_names": True,
    # 13: a related document lacking the foreign field (the reference's lookup runner fails on
    # it, so nothing is compared).
    "missing_foreign_field": True,
    # A null given under `$set` or `$setOnInsert` is a value, written as any value would be
    # (checked against the same request with a value in its place), and a null in data without
    # operators is left out (checked against the data without it).
    "nulls_under_operators": True,
    # `int` fields holding 2**61 and 2**62, so that sums pass 2**63 (group queries, host
    # `$group`, aggregate columns, relation predicates and their bounds).
    "sums_past_64_bits": True,
    # Integers past 2**53 and near 2**63 beside doubles in `object` fields, sorted by path.
    "wide_integers_in_object_sorts": True,
    # `number` fields holding 0.0, -0.0 and 1.0; the document a write returns keeps a double
    # stored there a double.
    "doubles_in_write_results": True,
    # Letters whose case folds beyond one pair (k K and the Kelvin sign, s S ſ, σ ς Σ, ǆ ǅ Ǆ)
    # under the `i` option.
    "case_folding_beyond_pairs": True,
    # Writes by members over members they read only through "creator": changing what such a
    # member holds on documents the caller did not create changes nothing the write does
    # (checked by running it again over such documents).
    "creator_only_members_in_writes": True,
}

# ---- differences found by generation ---------------------------------------------------------------
# Inputs of differences the generator found beyond those above, kept as regression cases in
# test_sql_generated_findings.py; off until they are mended, like the switches above.
FOUND = {
    # A sort by a path into an object field where it holds arrays.
    "sort_by_arrays_in_objects": True,
    # A sort by a path into an object field where it holds embedded documents.
    "sort_by_documents_in_objects": False,
    # Integers past 2**53 compared with doubles (and doubles with such integers).
    "integers_beyond_double_precision": True,
    # An average over such integers (each is made a double before the values are added).
    "averages_past_double_precision": True,
    # A scalar of another type written into a typed column (a fraction into an int column, a
    # number into a string column, ...).
    "values_of_another_type": True,
    # $regex with the `i` option over non-ASCII letters on a path into an object field
    # (PostgreSQL).
    "regex_case_folding_on_object_paths": True,
    # Patterns the engines' regular expressions lack (`\p{L}`, `\z`).
    "patterns_engines_lack": True,
    # plan_insert_many of documents of which a later one meets a unique key.
    "insert_many_meeting_a_unique_key": True,
    # A dotted projection of a field whose name begins with a space (MariaDB drops the leading
    # spaces of the result column's alias).
    "leading_space_projections": True,
    # A declared field whose name ends with a space (no MariaDB column can have it).
    "trailing_space_names": True,
    # Doubles from 1e16 on in `object` fields (PostgreSQL kept the decimal of their shortest
    # form, another number).
    "large_doubles_in_objects": True,
}

# Items 8 and 9 (concurrent upserts, a "before" document under two callers) need several
# connections in a fixed interleaving; one request on one connection cannot show them.


def mending(name, switches=None):
    """Whether the fault `name` is generated: the switch table, or the environment's list."""
    if switches is not None:
        return name in switches
    env = os.environ.get("QUILLET_GEN_MENDING", "")
    on = {n.strip() for n in env.split(",") if n.strip()}
    return {**MENDING, **FOUND}[name] or "all" in on or name in on


NOW = 1700000000
SYSTEM = quillet_py.system_context()
ADMIN = {"role": "admin", "userId": "a1"}
MEMBER = {"role": "member", "userId": "u1"}
OTHER = {"role": "member", "userId": "u2"}
CALLERS = {"none": None, "system": SYSTEM, "admin": ADMIN, "member": MEMBER, "other": OTHER}

# ---- names ----------------------------------------------------------------------------------------

PLAIN = ["name", "qty", "rank", "note", "flag", "level", "size", "tag", "label", "score"]
KEYWORDS = ["order", "select", "group", "limit", "key", "from", "where", "desc", "index", "values",
            "user", "table", "check", "default", "offset", "count", "sum", "and", "or", "not",
            "join", "having", "case", "end", "distinct", "primary", "like", "is", "in", "set"]
LITERALS = ["true", "false"]  # item 5
LEADING = ["_x", "__y", "_", "x1_"]  # names GQL reads, led by a punctuation mark
HOSTILE = ["-lead", " sp", "#n", "@a", "%p", "?q", "a b", "a'b", 'a"b', "a`b", "semi;", "(p)",
           "a-b", "a/b", "back\\s"]  # names only write data and command documents carry
NON_ASCII = ["名前", "café", "ß", "Ω", "ñame"]
OBJECT_KEYS = ["k", "j", "n", "s", "ok", "deep", "list", "select", "order", "true", "null", "0",
               "1", "a b", "a'b", 'a"b', "a`b", "?", "%", "$x", "名", "é", "", " ", "k.k"]
# mongomock matches a path holding "$x", "" or "k.k" unlike MongoDB, and MongoDB itself takes no
# "$"-led or dotted key in a path: those keys are stored but never named by a condition.
UNNAMEABLE = {"$x", "", "k.k"}
MODEL_NAMES = ["Item", "Order", "Select", "Group", "User", "Key", "Table", "Note"]
CHILD_NAMES = ["Part", "Line", "Values", "Check", "Index", "From"]
# Longer than PostgreSQL's 63-byte identifiers, within MariaDB's 64 characters, and told apart
# within the first 63 bytes (PostgreSQL keeps those of every name).
LONG = "l" * 63


class Names:
    """Distinct names drawn from the pools a world may use."""

    def __init__(self, rnd, switches):
        self.rnd = rnd
        self.used = set()
        self.switches = switches

    def pool(self, gql):
        pools = [PLAIN, PLAIN, KEYWORDS, LEADING]
        if mending("keyword_literal_columns", self.switches):
            pools.append(LITERALS)
        if mending("non_ascii_gql_names", self.switches):
            pools.append(NON_ASCII)
        if mending("long_names", self.switches):
            pools.append(["x" + LONG, "y" + LONG])
        if not gql:
            pools += [HOSTILE, NON_ASCII]
            if mending("trailing_space_names", self.switches):
                pools.append(["sp ", "x "])
        return pools

    def take(self, gql=True):
        for _ in range(50):
            name = self.rnd.choice(self.rnd.choice(self.pool(gql)))
            if name not in self.used and name not in ("_id", "createdBy", "pid", "code"):
                self.used.add(name)
                return name
        raise AssertionError("names ran out")


def gql_name(name):
    return re.fullmatch(r"[^\W\d]\w*", name) is not None


# ---- worlds ---------------------------------------------------------------------------------------

KINDS = ["string", "int", "number", "boolean", "object", "array", "date"]
TYPE_WORD = {"string": "string", "int": "int", "number": "number", "boolean": "boolean",
             "object": "object", "array": "array", "date": "date"}


class Model:
    """One generated model: its definition and what the request generator needs to know."""

    def __init__(self, name, collection):
        self.name = name
        self.collection = collection
        self.fields = {}  # name -> kind
        self.present = set()  # fields every document holds, never null
        self.held = set()  # fields every document holds, null or not
        self.key_kinds = {}  # object field -> {key: kind of the values under it}
        self.creator_read = set()  # fields only admins and creators read
        self.admin_write = set()  # fields only admins write
        self.creator_model = False  # the model's reads limited to admins and creators
        self.creator_write = False
        self.unique = None
        self.timestamps = False
        self.id_prefix = None
        self.owned = False
        self.relations = {}  # name -> (target model name, "many" | "one")
        self.aggs = {}  # computed name -> agg spec
        self.wide = set()  # int fields holding values near 2**62
        self.averaged = set()  # fields an aggregate column averages
        self.definition = None


class World:
    def __init__(self, seed, models, docs, switches, rbac=None):
        self.seed = seed
        self.rbac = rbac
        self.models = models  # Model objects, the root first
        self.docs = docs  # model name -> documents
        self.switches = switches

    @property
    def definitions(self):
        return [m.definition for m in self.models]

    def model(self, name):
        return next(m for m in self.models if m.name == name)


def world(seed, switches=None):
    """The models and documents of one seed."""
    rnd = random.Random(f"world-{seed}")
    names = Names(rnd, switches)
    root_name = rnd.choice(MODEL_NAMES)
    child_name = rnd.choice(CHILD_NAMES)
    if mending("non_ascii_gql_names", switches) and rnd.random() < 0.3:
        root_name += "é"
    # Table names as hostile as field names: keywords, quotes, spaces, a percent sign.
    root = Model(root_name, rnd.choice([root_name.lower(), root_name, "t_" + root_name.lower(),
                                        "a b", "x%y", "a'b", 'a"b', "a`b", "séq", "a.b"]))
    child = Model(child_name, rnd.choice([child_name.lower(), child_name + "s", " lead",
                                          "q?", "a-b;"]))
    if mending("long_names", switches) and rnd.random() < 0.3:
        # Its archive twin `<collection>_deleted` is the name past 63 bytes: MariaDB takes
        # no table name past 64 characters, and PostgreSQL would cut both to one name.
        child.collection = "t" + LONG[:55]
    for m, count in ((root, rnd.randint(3, 6)), (child, rnd.randint(2, 4))):
        kinds = ["string", "int", rnd.choice(KINDS), rnd.choice(KINDS)] + \
            [rnd.choice(KINDS) for _ in range(count - 2)]
        for kind in kinds:
            m.fields[names.take(gql=rnd.random() < 0.85)] = kind
        # A string field every document holds: the unique key of the root, the group key of both.
        m.fields["code"] = "string"
        m.present.add("code")
        for f, kind in m.fields.items():
            if kind == "object":
                keys = rnd.sample([k for k in OBJECT_KEYS], 5)
                if mending("dash_keys", switches) and rnd.random() < 0.5:
                    keys.append("-1")
                m.key_kinds[f] = {k: rnd.choice(["int", "string", "bool", "mixed", "object",
                                                 "array"]) for k in keys}
                if mending("wide_integers_in_object_sorts", switches):
                    m.key_kinds[f][rnd.choice(keys)] = "int"
    # The unique-index null difference (README: an SQL unique index takes any number of NULL
    # keys): the unique field is held by every document, never null.
    root.unique = "code"
    child.fields["pid"] = "string"
    root.relations["parts"] = (child.name, "many")
    root.relation_read = rnd.random() < 0.15
    child.relations["owner"] = (root.name, "one")
    root.creator_model = rnd.random() < 0.2
    child.creator_model = rnd.random() < 0.3
    for m in (root, child):
        m.timestamps = rnd.random() < 0.3
        m.id_prefix = "n" if rnd.random() < 0.7 else None
        m.creator_write = rnd.random() < 0.3
        for f in m.fields:
            if f not in ("code", "pid") and rnd.random() < 0.15:
                m.creator_read.add(f)
            elif f not in ("code", "pid") and rnd.random() < 0.1:
                m.admin_write.add(f)
        if mending("sums_past_64_bits", switches):
            m.wide = {f for f, kind in m.fields.items() if kind == "int" and rnd.random() < 0.5}
    numeric = [f for f, k in child.fields.items() if k in ("int", "number")]
    other = [f for f, k in child.fields.items() if k in ("string", "date", "boolean")
             and f != "pid"]
    root.aggs["partCount"] = {"$count": "parts"}
    for op in ("$sum", "$avg", "$min", "$max"):
        # No $sum or $avg over a boolean field: see group_read.
        pool = numeric + ([f for f in other if child.fields[f] != "boolean"]
                          if mending("non_number_sums", switches) and op in ("$sum", "$avg")
                          else other if op in ("$min", "$max") else [])
        # $min / $max over a boolean: README-free, the engines give booleans (tested elsewhere);
        # over strings and dates they compare as MongoDB does within one type.
        if pool and rnd.random() < 0.5:
            f = rnd.choice(pool)
            root.aggs["agg" + op[1:].capitalize()] = {op: "parts." + f}
            if op == "$avg":
                child.averaged.add(f)
            # mongomock leaves an aggregate column out where the related rows all lack the
            # field, where MongoDB gives null ($sum: 0): such fields are never missing.
            child.held.add(f)
    if mending("undeclared_sync_dependency", switches) and rnd.random() < 0.5:
        root.aggs = dict(root.aggs)
        root.sync_missing = True
    rbac = None
    if rnd.random() < 0.35:
        # Grants for the members: a row condition, or their own rows only.
        grants = []
        for m in rnd.sample([root, child], rnd.randint(1, 2)):
            grant = {"role": "member", "model": m.name,
                     "actions": rnd.sample(["read", "insert", "update", "remove"],
                                           rnd.randint(1, 4))}
            if rnd.random() < 0.5:
                grant["ownerOnly"] = True
                m.owned = True
            else:
                f = rnd.choice([f for f, k in m.fields.items() if k in ("string", "int")])
                grant["condition"] = {f: None if rnd.random() < 0.2 else
                                      scalar(rnd, m.fields[f])}
            grants.append(grant)
        rbac = {"mode": "overlay", "grants": grants}
    # An array of the child's ids on the root: a relation by a local array.
    if rnd.random() < 0.4:
        root.fields["links"] = "array"
        root.relations["linked"] = (child.name, "local")
    for m in (root, child):
        m.definition = definition(m, root, child, switches)
    docs = {root.name: documents(rnd, root, rnd.randint(4, 9), None, switches),
            child.name: []}
    ids = [d["_id"] for d in docs[root.name]]
    docs[child.name] = documents(rnd, child, rnd.randint(3, 10), ids, switches)
    if "links" in root.fields:
        child_ids = [d["_id"] for d in docs[child.name]]
        for d in docs[root.name]:
            if rnd.random() < 0.8:
                d["links"] = rnd.sample(child_ids + ["nobody"], rnd.randint(0, 3))
    return World(seed, [root, child], docs, switches, rbac)


def definition(m, root, child, switches):
    fields = {}
    for f, kind in m.fields.items():
        spec = {"type": TYPE_WORD[kind]}
        if f in m.creator_read:
            spec["read"] = ["admin", "creator"]
        if f in m.admin_write:
            spec["write"] = ["admin"]
        fields[f] = spec if len(spec) > 1 else TYPE_WORD[kind]
    d = {"name": m.name, "collection": m.collection, "timestamps": m.timestamps,
         "fields": fields}
    if m.id_prefix:
        # plan_upsert and plan_insert take the host's id for a new document.
        d["idPrefix"] = m.id_prefix
    if m.creator_model:
        d["read"] = ["admin", "creator"]
    if m.creator_write:
        d["write"] = ["admin", "creator"]
    if m.unique:
        d["indexes"] = [{"keys": {m.unique: 1}, "options": {"unique": True}}]
    rels = {}
    for name, (target, kind) in m.relations.items():
        if kind == "many":
            rels[name] = {"model": target, "foreignField": "pid"}
            if getattr(m, "relation_read", False):
                # The related documents shown on the documents the caller created.
                rels[name]["read"] = ["admin", "creator"]
        elif kind == "local":
            rels[name] = {"model": target, "localField": "links", "foreignField": "_id"}
        else:
            rels[name] = {"model": target, "type": "one", "localField": "pid",
                          "foreignField": "_id"}
    d["relations"] = rels
    computes = {name: {"agg": spec} for name, spec in m.aggs.items()}
    if getattr(m, "sync_missing", False):
        computes["shown"] = {"fn": "gen_shown", "depends": ["nickname"]}
    if computes:
        d["computes"] = computes
    return d


STRINGS = ["a", "b", "Ann", "ann", "", "x y", "é", "10", "9", "true", "a%", "_", "O'k"]
INTS = [-3, 0, 1, 2, 2, 5, 10, 2**40]
NUMBERS = [0.5, -1.5, 2, 2.0, 1e10, 3.25, 0]
# Multiples of 2**40 alone, none negative: every sum of them is a double exactly, so MongoDB's
# sum (a 64-bit integer, or a double once it passes 2**63) is the reference's exact one, and no
# partial sum passes 2**63 to come back below it (where MongoDB's double would have rounded).
WIDE_INTS = [2**62, 2**62, 2**61, 2**40, 0]
# Bounds a wide sum is compared with, integers and doubles (the first equals a sum of two).
WIDE_BOUNDS = [3 * 2**61, 2**63 - 1, float(5 * 2**61), 2.0**64, -(2**62)]
# Integers a double cannot hold beside the doubles and integers nearest them, for sorts by a path.
WIDE_JSON = [2**53 + 1, 2.0**53, 2**62, 2**62 + 1, 2**63 - 1, -(2**63)]
# Doubles from 1e16 on, whose shortest form ("4.611686018427388e+18") names another number.
LARGE_DOUBLES = [2.0**62, 2.0**63, -(2.0**63), 1e17]
# Whole doubles, which a column of doubles must hand back as doubles.
WHOLE_DOUBLES = [0.0, -0.0, 1.0]
# Letters whose case folds to more than one other letter: k K and the Kelvin sign, s S and the
# long s, the two lower-case sigmas and the capital, the three forms of dz with caron.
FOLDING = ["k", "K", "\u212a", "s", "S", "\u017f", "σ", "ς", "Σ", "ǆ", "ǅ", "Ǆ", "\u212aσ",
           "ſǅ"]
FOLDING_PATTERNS = ["^k$", "^K$", "^\u212a", "^s$", "^\u017f$", "^σ", "ς$", "^Σ$", "^ǅ$", "ǆ",
                    "(?i)^k", "(?i)σ$"]
DATES = ["2021-03-04T05:06:07", "2020-01-01T00:00:00", "2024-12-31T23:59:59"]


def scalar(rnd, kind):
    if kind == "string":
        return rnd.choice(STRINGS)
    if kind == "int":
        return rnd.choice(INTS)
    if kind == "number":
        return rnd.choice(NUMBERS)
    if kind == "boolean":
        return rnd.choice([True, False])
    if kind == "date":
        return rnd.choice(DATES)
    raise AssertionError(kind)


def json_value(rnd, kind, depth=0, switches=None):
    """A value under an object key. "mixed" keeps booleans apart from numbers: mongomock matches
    true for 1 and 1 for true, where MongoDB keeps them apart (differential.py's reference_ids)."""
    if rnd.random() < 0.1:
        return None
    if kind == "int":
        if mending("wide_integers_in_object_sorts", switches) and rnd.random() < 0.6:
            return rnd.choice(WIDE_JSON)
        return rnd.choice([1, 2, 3, -1, 0, 2.5] + (
            LARGE_DOUBLES if mending("large_doubles_in_objects", switches) else []))
    if kind == "string":
        return rnd.choice(["x", "y", "3", "", "é"] + (
            FOLDING if mending("case_folding_beyond_pairs", switches) else []))
    if kind == "bool":
        return rnd.choice([True, False])
    if kind == "mixed":
        return rnd.choice(["3", "x", [1, 2], [], {"q": 1}, "y"])
    if kind == "object":
        return {"q": rnd.choice([1, 2, "q"]), "r": rnd.choice(["a", "b"])} if depth == 0 else {}
    if kind == "array":
        return rnd.choice([[1, 2], [2], ["x", "y"], [], [[1], 2], [{"q": 1}, {"q": 2}]])
    raise AssertionError(kind)


def field_value(rnd, m, f, kind, switches=None):
    if kind == "object":
        keys = m.key_kinds[f]
        chosen = rnd.sample(sorted(keys), rnd.randint(0, len(keys)))
        return {k: json_value(rnd, keys[k], switches=switches) for k in chosen}
    if kind == "array":
        return rnd.choice([[1, 2], ["a"], [], ["a", "b"], [1, "a"], [[1, 2]], [{"q": 1}], [None],
                           [2, 2, 3]])
    if f in m.wide:
        return rnd.choice(WIDE_INTS)
    if kind == "number" and mending("doubles_in_write_results", switches):
        return rnd.choice(NUMBERS + WHOLE_DOUBLES)
    if kind == "string" and mending("case_folding_beyond_pairs", switches) and \
            rnd.random() < 0.4:
        return rnd.choice(FOLDING)
    return scalar(rnd, kind)


def documents(rnd, m, n, parent_ids, switches):
    docs = []
    for i in range(n):
        doc = {"_id": f"{m.name[0].lower()}{i + 1}"}
        for f, kind in m.fields.items():
            if f == "code":
                doc[f] = f"c{i + 1}" if m.unique else rnd.choice(["g", "h", "g"])
                continue
            if f == "pid":
                r = rnd.random()
                if r < 0.8:
                    doc[f] = rnd.choice(parent_ids)
                elif r < 0.9:
                    doc[f] = "nobody"
                elif r < 0.95 or not mending("missing_foreign_field", switches):
                    doc[f] = None
                continue
            r = rnd.random()
            if r < 0.12 and f not in m.held:
                continue  # missing
            doc[f] = None if r < 0.24 else field_value(rnd, m, f, kind, switches)
            if kind == "int" and r > 0.9 and mending("integers_beyond_double_precision",
                                                     switches) and f not in m.wide and (
                    f not in m.averaged or mending("averages_past_double_precision", switches)):
                doc[f] = 2**53 + 1
        if m.creator_model or m.creator_write or m.creator_read or m.owned or getattr(
                m, "relation_read", False):
            who = rnd.choice(["u1", "u2", "u1", None])
            if who:
                doc["createdBy"] = who
        docs.append(doc)
    return docs


# ---- filters ----------------------------------------------------------------------------------------


class Gen:
    """Requests over one world."""

    def __init__(self, w, rnd):
        self.w = w
        self.rnd = rnd

    def on(self, name):
        return mending(name, self.w.switches)

    def gql(self, name):
        """Whether GQL may name `name`: non-ASCII names only under their switch (item 12)."""
        return gql_name(name) and (name.isascii() or self.on("non_ascii_gql_names"))

    # -- values --

    def values_of(self, m, f):
        """Values a condition on `f` compares with: those the documents hold (ties), a few of
        other types and the odd one no document holds."""
        kind = m.fields.get(f)
        held = [d[f] for d in self.w.docs[m.name] if d.get(f) is not None
                and not isinstance(d.get(f), (dict, list))]
        pool = held + [scalar(self.rnd, kind) if kind in ("string", "int", "number", "boolean",
                                                           "date") else "x"]
        # A date column is compared by the server with the value bound as given (README: "On
        # `date` fields the translation cannot know what the column holds"): dates only.
        if kind == "string":
            pool += [5, "zz"]
        elif kind in ("int", "number"):
            pool += ["5", 2.5, -100]
        return pool

    def value(self, m, f):
        v = self.rnd.choice(self.values_of(m, f))
        # mongomock takes true for 1 (and 1 for true): booleans are compared with boolean fields
        # alone, and numbers never with them.
        if m.fields.get(f) == "boolean":
            return self.rnd.choice([True, False])
        if m.fields.get(f) == "date":
            return self.rnd.choice(DATES)
        if m.fields.get(f) in ("int", "number") and self.on("integers_beyond_double_precision") \
                and self.rnd.random() < 0.3:
            return self.rnd.choice([2.0**53, 2**53 + 1, 2**53])
        if isinstance(v, bool):
            return "x"
        return v

    def leaf(self, m, names=None):
        rnd = self.rnd
        fields = [f for f in m.fields if f != "pid" or rnd.random() < 0.3]
        if names is not None:
            fields = [f for f in fields if f in names] or fields
        # A name the model does not declare reads as missing on every row (README).
        f = rnd.choice(fields + ["_id", "_id"] + (["nope"] if rnd.random() < 0.2 else []))
        kind = m.fields.get(f, "string")
        if f == "_id":
            ids = [d["_id"] for d in self.w.docs[m.name]]
            return {"_id": rnd.choice([rnd.choice(ids), {"$in": rnd.sample(ids, min(2, len(ids)))},
                                       {"$ne": rnd.choice(ids)}, {"$gt": rnd.choice(ids)}])}
        if kind == "object" and rnd.random() < 0.8:
            return self.dotted(m, f)
        if kind == "array":
            return {f: self.array_condition(m, f)}
        if kind == "object":
            return {f: rnd.choice([None, {"$exists": rnd.choice([True, False])}, {"$ne": None}])}
        ops = ["eq", "$eq", "$ne", "$in", "$nin", "$exists", "$not", "null", "$gt", "$lt",
               "$gte", "$lte"]
        if kind == "string":
            ops += ["$regex", "$regex"] + (
                ["$regex"] * 4 if self.on("case_folding_beyond_pairs") else [])
        op = rnd.choice(ops)
        v = self.value(m, f)
        if op == "eq":
            return {f: v}
        if op == "null":
            return {f: rnd.choice([None, {"$eq": None}, {"$ne": None}, {"$in": [None, v]},
                                   {"$nin": [None]}])}
        if op == "$exists":
            return {f: {"$exists": rnd.choice([True, False])}}
        if op in ("$in", "$nin"):
            return {f: {op: [self.value(m, f) for _ in range(rnd.randint(0, 3))]}}
        if op == "$not":
            return {f: {"$not": {rnd.choice(["$gt", "$eq", "$in", "$lt"]):
                                 v if rnd.random() < 0.7 else [v]}}}
        if op == "$regex":
            if self.on("case_folding_beyond_pairs") and rnd.random() < 0.5:
                return {f: self.folding_pattern()}
            pattern = rnd.choice(["^a", "n", "^A", "y$", "é", "^$", "1|9", "%", "_", "\\d",
                                  "[ae]", "^.{2}$", "\\s", "O'"] + (
                ["\\p{L}", "k\\z"] if self.on("patterns_engines_lack") else []))
            return {f: {"$regex": pattern, **({"$options": "i"} if rnd.random() < 0.3 else {})}}
        # mongomock reads $gte/$lte null unlike MongoDB (differential.py's "gte null"): range
        # operators take values, never null.
        return {f: {op: v}}

    def folding_pattern(self):
        """A pattern over letters whose case folds beyond one pair, matched ignoring case."""
        pattern = self.rnd.choice(FOLDING_PATTERNS)
        return {"$regex": pattern, **({} if pattern.startswith("(?i)") else {"$options": "i"})}

    def dotted(self, m, f):
        rnd = self.rnd
        keys = [k for k in m.key_kinds[f] if k not in UNNAMEABLE]
        k = rnd.choice(keys)
        kind = m.key_kinds[f][k]
        path = f"{f}.{k}"
        if kind == "object" and rnd.random() < 0.5:
            path += "." + rnd.choice(["q", "r"])
            values = [1, 2, "q", "a", "b"]
        elif kind == "bool":
            values = [True, False]
        elif kind == "int":
            values = [1, 2, 3, 2.5, 0, -1] + (
                WIDE_JSON if self.on("wide_integers_in_object_sorts") else []) + (
                LARGE_DOUBLES if self.on("large_doubles_in_objects") else [])
        elif kind == "string":
            values = ["x", "y", "3", "", "é"]
        elif kind == "array":
            values = [1, 2, "x", [1, 2], []]
        else:
            values = ["3", "x", 1, [1, 2], []]
        v = rnd.choice(values)
        # mongomock's $not on a path through a value that is no object (null, a number, an array)
        # matches nothing, where MongoDB reads the path as missing: no $not on dotted paths.
        op = rnd.choice(["eq", "$ne", "$in", "$nin", "$exists", "$gt", "$lte"] +
                        (["$regex"] if kind == "string" else []))
        if op == "$regex":
            if self.on("case_folding_beyond_pairs") and rnd.random() < 0.5:
                return {path: self.folding_pattern()}
            pattern = rnd.choice(["^x", "y", "^$", "3", "X"] + (
                ["é", "É"] if self.on("regex_case_folding_on_object_paths") else []))
            return {path: {"$regex": pattern, **({"$options": "i"} if rnd.random() < 0.4
                                                 else {})}}
        # A path through a null object is missing, and MongoDB matches null there where mongomock
        # does not (differential.py's "dotted eq null"): dotted conditions never compare with null.
        if op == "eq":
            return {path: v}
        if op == "$exists":
            return {path: {"$exists": rnd.choice([True, False])}}
        if op in ("$in", "$nin"):
            # mongomock's $in never matches an array value whole by an array member, where
            # MongoDB does: members are scalars.
            scalars = [x for x in values if not isinstance(x, (list, dict))]
            return {path: {op: rnd.sample(scalars, 2)}}
        if op == "$ne":
            return {path: {op: v}}
        # A range over booleans, or a document or array bound, is left to equality: mongomock
        # takes true for 1 (differential.py's reference_ids).
        scalars = [x for x in values if not isinstance(x, (list, dict, bool))]
        if not scalars:
            return {path: v}
        return {path: {op: rnd.choice(scalars)}}

    def array_condition(self, m, f):
        rnd = self.rnd
        return rnd.choice([rnd.choice(["a", 1, 2]), {"$in": ["a", 3]}, {"$ne": "a"},
                           {"$nin": [1]}, [], ["a", "b"], {"$exists": False}, None,
                           {"$gt": 1}, {"$all": ["a"]}, {"$size": 1}, {"$elemMatch": {"q": 1}},
                           # mongomock's $eq of an array misses an array holding it, where
                           # MongoDB matches: arrays compare in the plain form only.
                           {"$ne": []}, {"$gte": "a"}, {"$lt": 2},
                           {"$exists": True}, {"$nin": [None]}, {"$in": [None, "a"]},
                           {"$ne": None}, {"$all": [2]}, [None], {"q": 1}, {"$not": {"$gt": 1}},
                           {"$in": [{"q": 1}]}])

    def filter(self, m, depth=0, relations=True):
        rnd = self.rnd
        r = rnd.random()
        if depth < 2 and r < 0.25:
            op = rnd.choice(["$and", "$or", "$nor"])
            return {op: [self.filter(m, depth + 1, relations) for _ in range(rnd.randint(1, 3))]}
        if depth < 2 and r < 0.32:
            return {"$not": self.filter(m, depth + 1, relations)} if rnd.random() < 0.3 else \
                {**self.leaf(m), **self.leaf(m)}
        if relations and m.relations and r < 0.45:
            return self.relation_predicate(m, depth)
        return self.leaf(m)

    def relation_predicate(self, m, depth):
        rnd = self.rnd
        rel = rnd.choice(sorted(m.relations))
        target = self.w.model(m.relations[rel][0])
        numeric = [f for f, k in target.fields.items() if k in ("int", "number")]
        if self.on("non_number_sums"):
            numeric += [f for f, k in target.fields.items() if k in ("string", "date")]
        if rnd.random() < 0.1:
            numeric = numeric + ["nope"]  # read as missing, as in a condition
        shape = rnd.choice(["filter", "count", "exists", "sum"] if numeric else
                           ["filter", "count", "exists"])
        if shape == "filter":
            return {rel: self.filter(target, 2, relations=False)}
        if shape == "count":
            return {rel: {"$count": {rnd.choice(["$gte", "$eq", "$lt", "$gt"]): rnd.randint(0, 2)}}}
        if shape == "exists":
            return {rel: {"$exists": rnd.choice([True, False])}}
        op = rnd.choice(["$sum", "$avg", "$min", "$max"])
        # The least or greatest date compared with a number goes to the server as given (README:
        # `date` fields): only sums and averages take a date field, as MongoDB takes no date in
        # them.
        fields = self.averaged(target, op, [f for f in numeric if op in ("$sum", "$avg") or
                                            target.fields.get(f) != "date"])
        if not fields:
            op, fields = "$sum", numeric
        f = rnd.choice(fields)
        return {rel: {op: {"$of": f, rnd.choice(["$gt", "$lt", "$gte", "$eq"]):
                           self.bound(target, [f], rnd.choice([0, 1, 2, 5]))}}}

    def averaged(self, m, op, pool):
        """The fields `op` may aggregate: an average leaves out those holding an integer no
        double holds (FOUND's averages_past_double_precision)."""
        if op != "$avg" or self.on("averages_past_double_precision"):
            return pool
        inexact = {f for d in self.w.docs[m.name] for f, v in d.items()
                   if type(v) is int and float(v) != v}
        return [f for f in pool if f not in inexact]

    def bound(self, m, fields, small):
        """What an aggregate over `fields` is compared with: `small`, or past 2**63 where one
        of the fields holds values near 2**62."""
        if m.wide & set(fields) and self.rnd.random() < 0.6:
            return self.rnd.choice(WIDE_BOUNDS)
        return small

    # -- who asks --

    def caller(self, writes=False):
        names = ["system", "admin", "member", "member", "other"]
        if not writes:
            names.append("none")
        return self.rnd.choice(names)

    def creator_rows(self, m, caller):
        """Whether the request may read related rows through "creator" as a limited caller
        (item 1's inputs)."""
        if caller not in ("member", "other"):
            return False
        # An ownerOnly grant on the related model confines its rows to the caller's stamp too.
        return getattr(m, "relation_read", False) or any(
            self.w.model(t).creator_model or self.w.model(t).creator_read or self.w.model(t).owned
            for t, _ in m.relations.values())

    def readable_fields(self, m):
        return [f for f in m.fields if self.gql(f)]

    # -- reads --

    def sort(self, m, total):
        rnd = self.rnd
        fields = [f for f, k in m.fields.items() if k in ("string", "int", "number", "boolean",
                                                            "date") and self.gql(f)]
        keys = rnd.sample(fields, min(len(fields), rnd.randint(0, 2)))
        objects = [f for f, k in m.fields.items() if k == "object" and self.gql(f)]
        ascending = set()
        unsorted = None
        wide = self.on("wide_integers_in_object_sorts")
        if objects and (rnd.random() < 0.25 or wide and rnd.random() < 0.5):
            # A path into an object field: values of several types.
            f = rnd.choice(objects)
            # MongoDB sorts by an array's smallest element ascending and its largest descending,
            # as SQL now does, but mongomock descending by the smallest element: a path that may
            # hold arrays is sorted ascending alone (test_sql_generated_findings.py spells the
            # descending order out).
            # Embedded documents there all tie on SQL, where MongoDB orders them by their
            # fields (test_sql_generated_findings.py).
            sortable = [k for k, kind in m.key_kinds[f].items() if k not in UNNAMEABLE and (
                kind not in ("array", "mixed") or self.on("sort_by_arrays_in_objects")) and (
                kind not in ("object", "mixed") or self.on("sort_by_documents_in_objects"))]
            if sortable:
                ints = [k for k in sortable if m.key_kinds[f][k] == "int"]
                k = rnd.choice(ints if wide and ints else sortable)
                keys.insert(0, f + "." + k)
                if m.key_kinds[f][k] in ("array", "mixed"):
                    ascending.add(f + "." + k)
                # mongomock ranks an array holding an array by that inner array, where MongoDB
                # ranks it by its least element ([[1], 2] as 2): such a path is not sorted by
                # (left out once drawn, so that the requests after it stay as they were).
                if any(isinstance(v, list) and any(isinstance(x, list) for x in v)
                       for d in self.w.docs[m.name] if isinstance(d.get(f), dict)
                       for v in [d[f].get(k)]):
                    unsorted = f + "." + k
        if "owner" in m.relations and rnd.random() < 0.2:
            keys.insert(0, "owner.code")
        spec = {k: rnd.choice([1, -1]) for k in keys}
        spec.update({k: 1 for k in ascending})
        if total or not spec:
            # A page of documents tied on every sort key is any of them on MongoDB too: a paged
            # read sorts by `_id` last, so one page is the answer.
            spec["_id"] = rnd.choice([1, -1])
        spec.pop(unsorted, None)
        return spec or {"_id": 1}

    def find_read(self):
        rnd = self.rnd
        m = self.w.models[0] if rnd.random() < 0.7 else self.w.models[1]
        caller = self.caller()
        cond = self.filter(m) if rnd.random() < 0.8 else None
        one = rnd.random() < 0.15
        paged = one or rnd.random() < 0.4
        args, params = [], {}
        if cond is not None:
            args.append("condition: $c")
            params["c"] = cond
        params["s"] = self.sort(m, paged)
        args.append("sort: $s")
        if paged:
            if rnd.random() < 0.8:
                args.append("limit: $l")
                params["l"] = rnd.randint(1, 4)
            if rnd.random() < 0.5:
                args.append("skip: $k")
                params["k"] = rnd.randint(0, 3)
            if rnd.random() < 0.2:
                # Whole-number doubles, as MongoDB takes them for pages and sort directions.
                params = {k: float(v) if k in ("l", "k") else v for k, v in params.items()}
                params["s"] = {k: float(v) for k, v in params["s"].items()}
        fields = self.readable_fields(m)
        picked = rnd.sample(fields, rnd.randint(1, len(fields)))
        parts = list(picked)
        for rel, (target, kind) in m.relations.items():
            if rnd.random() < 0.5:
                t = self.w.model(target)
                sub = rnd.sample(self.readable_fields(t), rnd.randint(1, 2))
                inner = []
                if kind != "one" and rnd.random() < 0.4:
                    inner.append("condition: $rc")
                    params["rc"] = self.filter(t, 2, relations=False)
                if kind != "one" and rnd.random() < 0.3:
                    # A paged relation: its own sort ends with `_id`, so one page is the answer.
                    inner += ["sort: $rs", "limit: $rl"]
                    params["rs"] = self.sort(t, True)
                    params["rl"] = rnd.randint(1, 2)
                inner = f"({', '.join(inner)})" if inner else ""
                parts.append(f"{rel}{inner} {{ {' '.join(sub)} }}")
                if kind == "many" and rnd.random() < 0.3:
                    parts[-1] = parts[-1][:-1] + "owner { code } }"
        for name in m.aggs:
            if rnd.random() < 0.5:
                parts.append(name)
        if not self.on("creator_stamp_in_subqueries") and self.creator_rows(m, caller) and (
                cond is not None and has_relation(cond, m) or any(a in parts for a in m.aggs)):
            caller = "admin"
        # The comparison reads the order from the documents: each sort key is selected.
        for key in params["s"]:
            root_name = key.split(".")[0]
            if root_name == "owner":
                parts = [p for p in parts if not p.startswith("owner")] + ["owner { code }"]
            elif root_name != "_id" and root_name not in parts:
                parts.append(root_name)
        kind = "read_one" if one else "read"
        return Request(kind, m.name, caller, head=f"{m.name}({', '.join(args)})", parts=parts,
                       params=params)

    def count_read(self):
        m = self.rnd.choice(self.w.models)
        caller = self.caller()
        cond = self.filter(m)
        if not self.on("creator_stamp_in_subqueries") and self.creator_rows(m, caller) and \
                has_relation(cond, m):
            caller = "admin"
        return Request("count", m.name, caller, condition=cond)

    def group_read(self):
        rnd = self.rnd
        m = rnd.choice(self.w.models)
        scalars = [f for f, k in m.fields.items() if k in ("string", "int", "number", "boolean",
                                                             "date") and self.gql(f)]
        numeric = [f for f, k in m.fields.items() if k in ("int", "number") and self.gql(f)]
        # mongomock adds booleans into $sum and $avg as 1 and 0, where MongoDB leaves them out
        # as it does every non-number: no sum over a boolean field.
        if self.on("non_number_sums"):
            numeric += [f for f in scalars if m.fields[f] in ("string", "date")]
        # The group-by-several-keys null difference (README): several keys only over fields
        # every document holds (not null), so no document lacks one.
        several = [f for f in scalars if f in m.present]
        by = [rnd.choice(scalars)] if rnd.random() < 0.7 or len(several) < 2 else \
            rnd.sample(several, 2)
        if rnd.random() < 0.15:
            by = []
        objects = [f for f, k in m.fields.items() if k == "object" and self.gql(f)]
        if objects and rnd.random() < 0.15:
            f = rnd.choice(objects)
            by = [f + "." + rnd.choice([k for k in m.key_kinds[f] if self.gql(k)] or ["k"])]
        agg = {"n": {"$count": "*"}}
        for i in range(rnd.randint(0, 2)):
            op = rnd.choice(["$sum", "$avg", "$min", "$max"])
            pool = self.averaged(m, op, numeric) if op in ("$sum", "$avg") else scalars
            if pool:
                agg[f"a{i}"] = {op: rnd.choice(pool)}
        params = {"g": {"by": by, "agg": agg}}
        args = ["group: $g"]
        # A group of the whole table over no rows: MongoDB makes no document and the plan's
        # default row holds null for a sum, where mongomock sums no rows to 0
        # (test_sql_differential_sums.py): the whole table is grouped unconditioned.
        if by and rnd.random() < 0.5:
            args.append("condition: $c")
            params["c"] = self.filter(m, relations=False)
        # A date column is compared by the server with the value bound as given (README): a
        # having compares numbers, so it names counts and aggregates of numbers.
        numbers = sorted(k for k, v in agg.items()
                         if "$count" in v or m.fields.get(next(iter(v.values()))) in
                         ("int", "number"))
        if rnd.random() < 0.4 and numbers:
            name = rnd.choice(numbers)
            args.append("having: $h")
            params["h"] = {name: {rnd.choice(["$gt", "$gte", "$lt", "$eq"]): self.bound(
                m, list(agg[name].values()), rnd.randint(0, 3))}}
        if by and rnd.random() < 0.7:
            args.append("sort: $s")
            params["s"] = {k: rnd.choice([1, -1]) for k in rnd.sample(by + list(agg),
                                                                       min(2, len(by) + 1))}
        return Request("read", m.name, "system" if rnd.random() < 0.5 else "admin",
                       head=f"{m.name}({', '.join(args)})", parts=by + list(agg), params=params)

    def host_stages(self):
        rnd = self.rnd
        m = rnd.choice(self.w.models)
        declared = [f for f, k in m.fields.items() if k in ("string", "int", "number", "boolean")]
        names = declared + (["shoe"] if self.on("host_stage_missing_names") else [])
        numeric = [f for f, k in m.fields.items() if k in ("int", "number")]
        if self.on("non_number_sums"):  # no boolean field: see group_read
            numeric += [f for f in declared if m.fields[f] == "string"]
        stages = []
        if rnd.random() < 0.6:
            stages.append({"$match": self.filter(m, relations=False)})
        if rnd.random() < 0.7:
            key = rnd.choice(names)
            several = [f for f in declared if f in m.present]
            if rnd.random() < 0.2 and len(several) >= 2:
                a, b = rnd.sample(several, 2)
                key_expr = {"x": "$" + a, "y": "$" + b}
            elif rnd.random() < 0.15 and not stages:
                # A group of the whole table over no rows makes one document on SQL and on
                # mongomock, and none on MongoDB (test_sql_generated_findings.py): only over the
                # whole table, which holds documents.
                key_expr = None
            else:
                key_expr = "$" + key
                objects = [f for f, k in m.fields.items() if k == "object"]
                if objects and rnd.random() < 0.2:
                    f = rnd.choice(objects)
                    key_expr = f"${f}." + rnd.choice([k for k in m.key_kinds[f]
                                                       if k not in UNNAMEABLE])
            group = {"_id": key_expr, "n": {"$sum": 1}}
            for i in range(rnd.randint(0, 2)):
                op = rnd.choice(["$sum", "$avg", "$min", "$max"])
                pool = self.averaged(m, op, numeric) if op in ("$sum", "$avg") else declared
                if pool:
                    group[f"v{i}"] = {op: "$" + rnd.choice(pool)}
            stages.append({"$group": group})
            outs = [k for k in group if k != "_id"]
            if rnd.random() < 0.4:
                out = rnd.choice(outs)
                read = [v[1:] for v in group[out].values() if isinstance(v, str)]
                stages.append({"$match": {out: {"$gte": self.bound(m, read,
                                                                   rnd.randint(0, 2))}}})
            stages.append({"$sort": {"_id": 1} if rnd.random() < 0.5 else
                           {rnd.choice(outs): -1, "_id": 1}})
            if rnd.random() < 0.4:
                stages.append({"$project": {"_id": 0, "k": "$_id",
                                            **{o: 1 for o in rnd.sample(outs, 1)}}})
            selection = outs
        else:
            if self.on("host_lookup_stage") and rnd.random() < 0.3 and m.relations:
                rel = rnd.choice(sorted(m.relations))
                stages.append({"$lookup": {"from": self.w.model(m.relations[rel][0]).collection,
                                           "localField": "_id", "foreignField": "pid",
                                           "as": rel}})
            stages.append({"$sort": {**{f: rnd.choice([1, -1]) for f in
                                        rnd.sample(declared, min(1, len(declared)))}, "_id": 1}})
            if rnd.random() < 0.5:
                stages.append({"$skip": rnd.randint(0, 2)})
            if rnd.random() < 0.6:
                stages.append({"$limit": rnd.randint(1, 4)})
            if rnd.random() < 0.3:
                stages.append({"$project": {f: 1 for f in rnd.sample(names, min(2, len(names)))}})
            selection = [f for f in declared if self.gql(f)] or ["code"]
        return Request("read", m.name, "system", head=f"{m.name}(pipeline: $p)", parts=selection,
                       params={"p": stages})

    def raw_read(self):
        """A command document as the planner writes it for the system: hostile names included."""
        rnd = self.rnd
        m = rnd.choice(self.w.models)
        cond = self.filter(m, relations=False)
        kind = rnd.choice(["find", "count", "find"])
        if kind == "count":
            return Request("command", m.name, "system",
                           command={"kind": "countDocuments", **loc(m), "filter": cond})
        projection = None
        if rnd.random() < 0.4:
            projection = {f: 1 for f in rnd.sample(sorted(m.fields), min(2, len(m.fields)))}
            objects = [f for f, k in m.fields.items() if k == "object" and (
                not f.startswith(" ") or self.on("leading_space_projections"))]
            if objects and rnd.random() < 0.5:
                f = rnd.choice(objects)
                keys = [k for k in m.key_kinds[f] if k not in UNNAMEABLE]
                projection = {f"{f}.{rnd.choice(keys)}": 1, **projection}
                projection.pop(f, None)
        return Request("command", m.name, "system",
                       command={"kind": "find", **loc(m), "filter": cond,
                                "projection": projection})

    # -- writes --

    def update_data(self, m, operators=True):
        rnd = self.rnd
        writable = [f for f in m.fields if f not in ("code", "pid")]
        # Fields every document holds stay held (mongomock leaves an aggregate column out where
        # the related rows all lack its field): none is removed or renamed.
        removable = [f for f in writable if f not in m.held]
        if not operators or rnd.random() < 0.3:
            fs = rnd.sample(writable, min(len(writable), rnd.randint(1, 2)))
            data = {f: self.new_value(m, f) for f in fs}
            if self.on("nulls_under_operators") and rnd.random() < 0.3:
                data[rnd.choice(writable)] = None
            return data
        if self.on("nulls_under_operators") and rnd.random() < 0.15:
            # Nulls alone: the update still sets them.
            return {"$set": {f: None for f in rnd.sample(writable, min(len(writable), 2))}}
        data = {}
        for _ in range(rnd.randint(1, 3)):
            op = rnd.choice(["$set", "$set", "$unset", "$inc", "$push", "$addToSet", "$pull",
                             "$mul", "$min", "$max", "$rename", "$setOnInsert", "$currentDate",
                             "$pop"])
            f = rnd.choice(writable)
            if any(f in (ops or {}) for ops in data.values()):
                continue
            kind = m.fields[f]
            if op == "$set":
                if kind == "object" and rnd.random() < 0.5:
                    keys = [k for k in m.key_kinds[f] if k not in UNNAMEABLE]
                    key = rnd.choice(keys)
                    # A value of the key's own kind: the reads after it keep to the kinds.
                    data.setdefault(op, {})[f"{f}.{key}"] = json_value(rnd, m.key_kinds[f][key],
                                                                      switches=self.w.switches)
                else:
                    data.setdefault(op, {})[f] = self.new_value(m, f)
            elif op in ("$unset", "$rename") and f not in removable:
                continue
            elif op == "$unset":
                if kind == "object" and rnd.random() < 0.5:
                    keys = [k for k in m.key_kinds[f] if k not in UNNAMEABLE]
                    data.setdefault(op, {})[f"{f}.{rnd.choice(keys)}"] = ""
                else:
                    data.setdefault(op, {})[f] = ""
            elif op in ("$inc", "$mul") and f in m.wide:
                # Keeps the field's sums exact as doubles (WIDE_INTS); a product would leave
                # the 64-bit integers, where MongoDB refuses it.
                if op == "$inc":
                    data.setdefault(op, {})[f] = 2**40
            elif op in ("$inc", "$mul"):
                if kind in ("int", "number"):
                    fraction = kind == "number" or self.on("values_of_another_type")
                    data.setdefault(op, {})[f] = rnd.choice([1, 2, -1, 0.5]) if fraction \
                        else rnd.choice([1, 2, -1])
            elif op in ("$push", "$addToSet", "$pull", "$pop"):
                if kind == "array":
                    data.setdefault(op, {})[f] = 1 if op == "$pop" else rnd.choice(["a", 1])
            elif op == "$rename":
                data.setdefault(op, {})[f] = rnd.choice(writable)
            elif op == "$currentDate":
                data.setdefault(op, {})[f] = True
            else:
                data.setdefault(op, {})[f] = self.new_value(m, f)
        return data or {"$set": {writable[0]: self.new_value(m, writable[0])}}

    def new_value(self, m, f):
        kind = m.fields[f]
        if kind == "string" and self.on("objects_into_string_columns") and self.rnd.random() < 0.3:
            return self.rnd.choice([{"a": 1}, [1, "x"]])
        if self.rnd.random() < 0.15:
            return None
        if kind in ("int", "number", "string", "boolean") and self.on("values_of_another_type") \
                and self.rnd.random() < 0.3:
            return self.rnd.choice({"int": [2.5, "7"], "number": ["text"], "string": [5, 1.5],
                                    "boolean": [1, "yes"]}[kind])
        return field_value(self.rnd, m, f, kind, self.w.switches)

    def creator_only(self, m):
        """The fields members read only on the documents they created."""
        return sorted(f for f in m.fields if f not in ("code", "pid") and (
            m.creator_model or f in m.creator_read))

    def write_caller(self, m, cond):
        caller = self.caller(writes=True)
        if not self.on("creator_stamp_in_subqueries") and self.creator_rows(m, caller) and \
                cond is not None and has_relation(cond, m):
            caller = "admin"
        return caller

    def write(self):
        rnd = self.rnd
        m = self.w.models[0] if rnd.random() < 0.6 else self.w.models[1]
        kind = rnd.choice(["update_many", "update_many", "update", "upsert", "remove", "remove",
                           "insert"])
        if kind == "insert" and rnd.random() < 0.4:
            # MongoDB's ordered insertMany keeps the documents before one that meets a unique
            # key, where SQL's one statement inserts none (test_sql_generated_findings.py).
            taken = [d["code"] for d in self.w.docs[m.name]] if self.on(
                "insert_many_meeting_a_unique_key") else []
            docs = [{"code": rnd.choice(["c-a", "c-b", "c-c"] + taken)} for _ in range(3)]
            if len({d["code"] for d in docs}) < 3 and not taken:
                docs = [{"code": c} for c in ("c-a", "c-b", "c-c")]
            for d in docs:
                for f in rnd.sample(sorted(m.fields), rnd.randint(0, 2)):
                    if f not in ("code", "pid"):
                        d[f] = self.new_value(m, f)
                for f in sorted(m.held):
                    d.setdefault(f, self.new_value(m, f))
            return Request("insert_many", m.name, self.caller(writes=True), docs=docs)
        if kind == "insert":
            doc = {"_id": "new1", "code": "c-new"}
            for f in rnd.sample(sorted(m.fields), rnd.randint(0, len(m.fields))):
                if f not in ("code", "_id"):
                    doc[f] = self.new_value(m, f) if f != "pid" else "r1"
            for f in sorted(m.held):
                doc.setdefault(f, self.new_value(m, f))
            return Request("insert", m.name, self.caller(writes=True), data=doc)
        if kind == "upsert":
            ids = [d["code"] for d in self.w.docs[m.name]]
            # The unique-index null difference (README): the new row gets its unique key from the
            # condition, so no row lacks it.
            code = rnd.choice(ids + ["c-new", "c-new"])
            cond = {"code": code}
            if rnd.random() < 0.5:
                # plan_update with the upsert option: operators, the new row's id set on insert.
                data = self.update_data(m)
                data = {k: v for k, v in data.items() if k != "$setOnInsert"}
                data["$setOnInsert"] = {"_id": "new1"}
                if self.on("nulls_under_operators") and rnd.random() < 0.5:
                    free = [f for f in m.fields if f not in ("code", "pid") and f not in data
                            and not any(f in ops for ops in data.values()
                                        if isinstance(ops, dict))]
                    if free:
                        data["$setOnInsert"][rnd.choice(free)] = None
                options = {"upsert": True}
                if rnd.random() < 0.3:
                    options["returnDocument"] = "before"
                return Request("update", m.name, self.caller(writes=True), condition=cond,
                               data=data, options=options)
            data = self.update_data(m, operators=False)
            return Request("upsert", m.name, self.caller(writes=True), condition=cond, data=data)
        cond = self.filter(m)
        caller = self.write_caller(m, cond)
        hidden = self.creator_only(m) if caller in ("member", "other") and self.on(
            "creator_only_members_in_writes") else []
        if hidden and rnd.random() < 0.5:
            cond = {"$and": [cond, self.leaf(m, names=hidden)]}
        if kind == "remove":
            return Request("remove", m.name, caller, condition=cond)
        data = self.update_data(m)
        if kind == "update":
            options = None
            if rnd.random() < 0.5:
                options = {"sort": self.sort(m, True)}
            scalars = [f for f in hidden if m.fields[f] in ("string", "int", "number", "date")]
            if scalars and rnd.random() < 0.5:
                options = {"sort": {rnd.choice(scalars): rnd.choice([1, -1]), "_id": 1}}
            if rnd.random() < 0.2:
                options = {**(options or {}), "returnDocument": "before"}
            return Request("update", m.name, caller, condition=cond, data=data, options=options)
        return Request("update_many", m.name, caller, condition=cond, data=data)

    def request(self):
        r = self.rnd.random()
        if r < 0.3:
            return self.find_read()
        if r < 0.4:
            return self.count_read()
        if r < 0.5:
            return self.group_read()
        if r < 0.6:
            return self.host_stages()
        if r < 0.7:
            return self.raw_read()
        if r < 0.8:
            # A read of what a write left: the keys it set and removed, the rows it changed.
            first = self.write()
            then = self.rnd.choice([self.find_read, self.count_read, self.raw_read])()
            return Request("then", then.model, then.caller, first=first, then=then)
        return self.write()


def loc(m):
    return {"collection": m.collection, "source": "default", "namespace": None}


def has_relation(cond, m):
    """Whether a condition names one of the model's relations anywhere."""
    if isinstance(cond, dict):
        return any(k in m.relations or has_relation(v, m) for k, v in cond.items())
    if isinstance(cond, list):
        return any(has_relation(v, m) for v in cond)
    return False


class Request:
    """One generated request: what it is, on which model, by whom, and its arguments."""

    def __init__(self, kind, model, caller, **args):
        self.kind = kind
        self.model = model
        self.caller = caller
        self.args = args

    def gql(self):
        return f"{self.args['head']} {{ {' '.join(self.args['parts'])} }}"

    def __repr__(self):
        return f"Request({self.kind!r}, {self.model!r}, {self.caller!r}, **{self.args!r})"


def requests(w, count=12):
    """The requests of one world's seed."""
    rnd = random.Random(f"requests-{w.seed}")
    g = Gen(w, rnd)
    return [g.request() for _ in range(count)]


# ---- running ----------------------------------------------------------------------------------------

DUPLICATE = "duplicate key"


class Stores:
    """Documents on the reference and on one engine (by model name, over the given definitions):
    tables made once, refilled after a write changed them."""

    def __init__(self, engine, definitions, docs, switches=None, rbac=None):
        self.engine = engine
        self.definitions = definitions
        self.docs = docs
        self.switches = switches
        self.rbac = rbac
        # A model whose every statement the translation refuses on this engine (a column name
        # its tables cannot have) gets no table there: the reference alone holds its documents.
        reg = make_registry(definitions, rbac)
        self.held = [d for d in definitions if not refused_table(reg, engine, d)]
        engine.create(*self.held, rbac=rbac)
        self.dirty = True
        self.db = None
        run_rows = engine._run

        def date_text(text, params=None):
            return [{k: utc_text(v) for k, v in row.items()} for row in run_rows(text, params)]

        # psycopg hands a timestamptz back as an aware datetime, which the engine turns into
        # ISO text with its "+00:00": the documents hold the same instant without it.
        engine._run = date_text

    def collections(self):
        return [d.get("collection") or d["name"] for d in self.held]

    def fresh(self):
        if self.dirty:
            eng = self.engine
            for info in eng.tables.values():
                eng._run(f"DELETE FROM {eng.table_name(info)}")
            self.db = reference_db(self.definitions, self.docs)
            for d in self.held:
                docs = self.docs.get(d["name"]) or []
                if docs:
                    eng.insert(d.get("collection") or d["name"], docs)
            self.dirty = False
        return self.db

    def registry(self):
        reg = make_registry(self.definitions, self.rbac)
        reg.set_fn("gen_shown", lambda doc, *rest: None)
        return reg


def reference_db(definitions, docs):
    """The reference database holding `docs` (by model name), with the unique indexes."""
    db = new_db()
    for d in definitions:
        collection = d.get("collection") or d["name"]
        for index in d.get("indexes") or []:
            if (index.get("options") or {}).get("unique"):
                db[collection].create_index(list(index["keys"].items()), unique=True)
        items = docs.get(d["name"]) or []
        if items:
            db[collection].insert_many(copy.deepcopy(items))
    return db


def refused_table(reg, engine, definition):
    count = {"kind": "countDocuments", "collection": definition.get("collection") or
             definition["name"], "source": "default", "namespace": definition.get("namespace"),
             "filter": {}}
    try:
        reg.dialect_translate(engine.backend, count)
    except RuntimeError:
        return True
    return False


UTC_TEXT = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\+00:00")


def utc_text(value):
    if isinstance(value, str):
        m = UTC_TEXT.fullmatch(value)
        if m:
            return m.group(1)
    return value


def stores_of(engine, w):
    return Stores(engine, w.definitions, w.docs, w.switches, w.rbac)


# What running one request came to, counted by `run` for the exploration's summary.
OUTCOMES = collections.Counter()


def run(stores, req):
    """Runs one request on both stores: None when they agree, else the difference as a text."""
    out = _run(stores, req)
    if out is None:
        OUTCOMES["same"] += 1
    elif isinstance(out, tuple):
        OUTCOMES[out[0]] += 1
        out = None
    else:
        OUTCOMES["differs"] += 1
    return out


def _run(stores, req):
    if req.kind == "then":
        out = _run(stores, req.args["first"])
        if out is not None:
            return out
        # Both stores hold what the write left: the read runs on it.
        stores.dirty = False
        try:
            return _run(stores, req.args["then"])
        finally:
            stores.dirty = True
    db = stores.fresh()
    reg = stores.registry()
    ctx = CALLERS[req.caller]
    try:
        if req.kind in ("read", "read_one", "count", "command"):
            return run_read(stores, db, reg, req, ctx)
        if mending("nulls_under_operators", stores.switches):
            out = nulls_planned_apart(reg, req, ctx, db, stores.rbac)
            if out is not None:
                return out
        if mending("creator_only_members_in_writes", stores.switches):
            out = depends_on_hidden_values(stores, reg, req, ctx)
            if out is not None:
                return out
        stores.dirty = True
        return run_write(stores, db, reg, req, ctx)
    except Refused as e:
        return ("refused", str(e))


def run_read(stores, db, reg, req, ctx):
    if req.kind == "read":
        query = req.gql()
    elif req.kind == "read_one":
        query = lambda r: r.plan_query_one(req.gql(), req.args.get("params"), ctx)  # noqa: E731
    elif req.kind == "count":
        query = lambda r: r.plan_count(req.model, req.args["condition"], ctx)  # noqa: E731
    else:
        query = req.args["command"]
    c = Case("generated", query, params=req.args.get("params"), ctx=ctx, rbac=stores.rbac)
    try:
        check(c, stores.engine, db, reg, stores.definitions)
    except RuntimeError as e:
        # the planner refuses: on every store alike
        return ("planner refused", str(e)) if str(e) else "refused without a message"
    except AssertionError as e:
        text = str(e)
        if text.startswith("REFUSED on"):
            return ("refused", text)
        return text
    except Exception as e:
        # The engine answered (its refusals and errors come first): the reference refusing
        # as MongoDB refuses is a difference, any other failure of it leaves nothing to compare.
        if is_mongodb_refusal(e):
            return f"the reference refuses ({e}), {stores.engine.name} answers"
        return reference_failure(e)
    return None


def is_mongodb_refusal(e):
    import mongomock

    return isinstance(e, mongomock.OperationFailure) and not isinstance(
        e, mongomock.DuplicateKeyError)


def reference_failure(e):
    # mongomock lacks some of MongoDB (operators, stages), and refuses what MongoDB refuses:
    # no answer to compare with.
    return ("reference failed", f"{type(e).__name__}: {e}")


# -- writes --

def plan_write(reg, req, ctx, find_one):
    """The planned write of a request, the probe loop run with `find_one` (a command -> document
    or None on one store)."""
    a = req.args
    m = req.model
    if req.kind == "insert":
        return reg.plan_insert(m, a["data"], NOW, "new1", ctx)
    if req.kind == "insert_many":
        return reg.plan_insert_many(m, a["docs"], NOW, ["new1", "new2", "new3"], ctx)
    if req.kind == "upsert":
        return reg.plan_upsert(m, a["condition"], a["data"], None, NOW, "new1", ctx)
    if req.kind == "update_many":
        return reg.plan_update_many(m, a["condition"], a["data"], NOW, ctx)

    def call(**probe):
        if req.kind == "update":
            return reg.plan_update(m, a["condition"], a["data"], a.get("options"), NOW, ctx,
                                   **probe)
        return reg.plan_remove(m, a["condition"], ctx, **probe)

    plan = call()
    if "needsProbe" in plan:
        found = find_one(plan["needsProbe"])
        plan = call(probe_found=found is not None, probe_doc=found)
    return plan


PRE_IDS = "__REL_PRED_IDS__"


def fill_pre(cmd, ids):
    if cmd == PRE_IDS:
        return ids
    if isinstance(cmd, list):
        return [fill_pre(v, ids) for v in cmd]
    if isinstance(cmd, dict):
        return {k: fill_pre(v, ids) for k, v in cmd.items()}
    return cmd


class MongoSide:
    name = "reference"

    def __init__(self, db):
        self.db = db

    def read(self, cmd):
        from differential import mongo_command, reference_command

        return mongo_command(self.db, reference_command(with_pre_ids(self, cmd)))

    def write(self, cmd):
        from test_sql_differential_writes import mongo_write

        options = cmd.get("options") or {}
        if cmd["kind"] == "findOneAndUpdate" and options.get("upsert") is True:
            # mongomock seeds a new document from the top-level equalities alone, where MongoDB
            # also takes those inside `$and` (and one-value `$in`).
            from test_sql_differential_upsert_filters import as_mongodb_seeds

            cmd = {**cmd, "filter": as_mongodb_seeds(cmd["filter"])}
        return mongo_write(self.db, cmd)


class SqlSide:
    def __init__(self, engine, reg, trace):
        self.engine = engine
        self.name = engine.name
        self.reg = reg
        self.trace = trace

    def read(self, cmd):
        cmd = with_pre_ids(self, cmd)
        out = translate(self.engine, self.reg, cmd)
        self.trace.stmts.extend(out["stmts"])
        docs = self.engine.run_translated(self.reg, out)
        if cmd["kind"] == "findOne":
            return docs[0] if docs else None
        return docs

    def write(self, cmd):
        out = translate(self.engine, self.reg, cmd)
        docs = []
        returns = cmd["kind"] == "findOneAndUpdate"
        for stmt in out["stmts"]:
            self.trace.stmts.append(stmt)
            rows = self.engine.execute(stmt)
            if stmt["rowShape"]:
                docs.extend(self.reg.restore_rows(stmt["rowShape"], rows))
        return docs if returns else None


def with_pre_ids(side, cmd):
    """A command carrying a `preCommand` (a probe by a relation predicate), its ids filled in."""
    if "preCommand" not in cmd:
        return cmd
    cmd = dict(cmd)
    pre = cmd.pop("preCommand")
    return fill_pre(cmd, [d["_id"] for d in side.read(pre)])


def perform(side, reg, req, ctx):
    """Plans the request against one store (its probe and relation ids from that store) and runs
    it there; the documents a findOneAndUpdate returns."""
    plan = plan_write(reg, req, ctx, side.read)
    if req.kind == "remove":
        delete, find = dict(plan["deleteCommand"]), plan.get("findCommand")
        pre = delete.pop("preCommand", None)
        if pre is not None:
            ids = [d["_id"] for d in side.read(pre)]
            delete = fill_pre(delete, ids)
            find = find and fill_pre(find, ids)
        if plan.get("archiveCollection"):
            doomed = side.read(find)
            if doomed:
                archive = reg.plan_archive_docs(req.model, doomed, NOW,
                                                route_override={"source": find["source"],
                                                                "namespace": find["namespace"]})
                side.write(archive["command"])
        return side.write(delete)
    cmd = dict(plan["command"])
    pre = cmd.pop("preCommand", None)
    if pre is not None:
        cmd = fill_pre(cmd, [d["_id"] for d in side.read(pre)])
    return side.write(cmd)


def table(docs):
    return sorted((canon(d) for d in docs), key=lambda d: key_of(d.get("_id")))


def run_write(stores, db, reg, req, ctx):
    eng = stores.engine
    collections = []
    for c in stores.collections():
        collections += [c, c + "_deleted"]
    before = {c: eng.dump(c) for c in collections}
    # The engine first: a write it refuses never runs on the reference (whose $currentDate
    # would read the clock).
    trace = SqlRun()
    failure = None
    try:
        actual = perform(SqlSide(eng, reg, trace), reg, req, ctx)
    except (Refused, RuntimeError) as e:
        # A refusal with a message (the planner's, the translation's, or restore_rows' of a
        # planned check or of a new row meeting a unique key): nothing written.
        after = {c: eng.dump(c) for c in collections}
        if after != before:
            return f"{eng.name} refused ({e}) but changed the tables\n{trace.show()}"
        if str(e):
            return ("refused", str(e))
        return f"{eng.name} refused without a message\n{trace.show()}"
    except Exception as e:
        failure = e
    refusal = None
    try:
        expected = perform(MongoSide(db), reg, req, ctx)
    except RuntimeError as e:
        return ("planner refused", str(e))  # planned against the reference's probe
    except Exception as e:
        if not is_mongodb_refusal(e):
            return reference_failure(e)
        refusal, expected = e, None
    duplicate = False
    if failure is not None:
        if expected != DUPLICATE or not ("uplicate" in str(failure) or "UNIQUE" in str(failure)):
            return f"{eng.name} error {type(failure).__name__}: {failure}\n{trace.show()}"
        # Both refuse the duplicate key: the tables must still agree on what was written.
        duplicate, expected, actual = True, None, None
        if req.kind in ("insert_many", "update_many"):
            # README: SQL writes none of the documents, MongoDB keeps those before the duplicate.
            if {c: eng.dump(c) for c in collections} != before:
                return f"{eng.name} failed on a duplicate key and kept documents\n{trace.show()}"
            return ("duplicate", str(failure))
    where = f"\nstatements on {eng.name}:\n{trace.show()}"
    if refusal is not None:
        return f"the reference refuses ({refusal}), {eng.name} writes{where}"
    if expected == DUPLICATE:
        return f"the reference refuses a duplicate key, {eng.name} wrote it{where}"
    if duplicate:
        OUTCOMES["duplicate"] += 1
    for c in collections:
        ref = table(db[c].find())
        got = table(eng.dump(c))
        if ref != got:
            return f"table {c}:\nreference: {show(ref)}\n{eng.name + ':':10} {show(got)}{where}"
    if expected is not None and [canon(d) for d in expected] != [canon(d) for d in actual or []]:
        return f"returned:\nreference: {show(expected)}\n{eng.name + ':':10} {show(actual)}{where}"
    if expected and mending("doubles_in_write_results", stores.switches):
        integers = doubles_as_integers(stores.definitions, req.model, expected, actual)
        if integers:
            return (f"returned as integers the doubles of {integers}:\nreference: "
                    f"{show(expected)}\n{eng.name + ':':10} {show(actual)}{where}")
    if mending("present_once", stores.switches):
        for c in stores.collections():
            info = eng.info(c)
            for row in eng._run(f"SELECT {eng.quote('__present')} AS p FROM "
                                f"{eng.table_name(info)}"):
                keys = [k for k in (row["p"] or "").split(",") if k]
                if len(keys) != len(set(keys)):
                    return f"__present repeats keys: {row['p']!r}{where}"
    return None


def doubles_as_integers(definitions, model, expected, actual):
    """The `number` fields a returned document holds as an integer where the reference holds a
    double (an integer there may come back a double: README)."""
    d = next(x for x in definitions if x["name"] == model)
    numbers = [f for f, spec in d["fields"].items() if type_word(spec) == "number"]
    return [(e.get("_id"), f) for e, a in zip(expected, actual) for f in numbers
            if isinstance(e.get(f), float) and not isinstance(a.get(f), float)]


def type_word(spec):
    return spec if isinstance(spec, str) else spec["type"]


# ---- what a write is planned as, beside the same write otherwise -----------------------------------
# Two answers the stores cannot show by agreeing, since both run the one planned command: a null
# dropped from an update before it is planned, and a write choosing its documents by what the
# caller may not read.

STAND_IN = "stand-in value"
NULLS_APART = "nulls planned apart from values:"
HIDDEN_VALUES = "the write depends on what"


def planner_finding(text):
    """Whether a difference is one of these checks', which no engine takes part in."""
    return text.startswith((NULLS_APART, HIDDEN_VALUES))


def planned(reg, req, ctx, db):
    try:
        return plan_write(reg, req, ctx, MongoSide(db).read)
    except RuntimeError as e:
        return f"refused: {e}"


def swapped(value, old, new):
    if isinstance(value, dict):
        return {k: swapped(v, old, new) for k, v in value.items()}
    if isinstance(value, list):
        return [swapped(v, old, new) for v in value]
    return new if value == old else value


def with_data(req, data):
    return Request(req.kind, req.model, req.caller, **{**req.args, "data": data})


def nulls_planned_apart(reg, req, ctx, db, rbac):
    """A null under `$set` or `$setOnInsert` is planned as a value in its place would be (the
    same rights judge it); one in data without operators is planned as the data without it."""
    data = req.args.get("data")
    if req.kind not in ("update", "update_many", "upsert") or not data:
        return None
    # A value in a grant's condition decides whether an upsert's new document is inside it.
    granted = {k for g in (rbac or {}).get("grants", []) for k in g.get("condition") or {}}
    if any(k.startswith("$") for k in data):
        nulls = [(op, k) for op in ("$set", "$setOnInsert") for k, v in (data.get(op) or {}).items()
                 if v is None and k.split(".")[0] not in granted]
        if not nulls:
            return None
        other = copy.deepcopy(data)
        for op, k in nulls:
            other[op][k] = STAND_IN
        shown = "with a value in place of each null"
    else:
        if None not in data.values():
            return None
        other = {k: v for k, v in data.items() if v is not None}
        shown = "without its nulls"
    try:
        expected = swapped(planned(reg, with_data(req, other), ctx, db), STAND_IN, None)
        got = planned(reg, req, ctx, db)
    except Exception:
        # The reference cannot read the probe (MongoDB refuses its condition, or mongomock
        # lacks it): the run of the request itself judges that.
        return None
    if got != expected:
        return (f"{NULLS_APART}\nthe data {show(data)} is planned as "
                f"{show(got)}\n{shown}, as {show(expected)}")
    return None


# Members a write never changes on another's document, so that the ids, the link and the unique
# key stay as the generator made them; a grant's condition decides which rows it admits.
KEPT = {"_id", "code", "pid", "links", "createdBy"}


def hidden_fields(definition, doc, rbac, caller):
    """The declared fields of `doc` that `caller` (a member) does not read: those it reads only
    through "creator" on a document it did not create, and each field of a document it reads
    only as its creator or as a read grant admits it, where neither does."""
    role, uid = CALLERS[caller]["role"], CALLERS[caller]["userId"]
    own = doc.get("createdBy") == uid
    grants = [g for g in (rbac or {}).get("grants", [])
              if g["role"] == role and g["model"] in (definition["name"], "*")]
    kept = KEPT | {k for g in grants for k in g.get("condition") or {}}

    def through_creator(read):
        return read is not None and "creator" in read and role not in read

    readers = [g for g in grants if "read" in g["actions"]]
    admitted = any((own if g.get("ownerOnly") else all(
        doc.get(k) == v for k, v in (g.get("condition") or {}).items())) for g in readers)
    fields = definition.get("fields") or {}
    if (not own and through_creator(definition.get("read"))) or (readers and not admitted):
        return {f for f in fields if f not in kept}
    if own:
        return set()
    return {f for f, spec in fields.items() if f not in kept and isinstance(spec, dict)
            and through_creator(spec.get("read"))}


STAND_INS = {"string": "zz", "int": 7, "number": 7.5, "boolean": True, "date": DATES[0],
             "object": {"k": 7}, "array": ["zz"]}


def twin_documents(definitions, docs, rbac, caller):
    """The documents with each value `caller` does not read replaced (by the value the next
    document holds there, else by null or a value of the field's type); None when the caller
    reads every value."""
    out, changed = {}, False
    for d in definitions:
        items = docs.get(d["name"]) or []
        out[d["name"]] = []
        for i, doc in enumerate(items):
            twin = copy.deepcopy(doc)
            for f in sorted(hidden_fields(d, doc, rbac, caller)):
                now = key_of(canon(doc.get(f)))
                others = [x.get(f) for x in items[i + 1:] + items[:i]
                          if key_of(canon(x.get(f))) != now]
                twin[f] = copy.deepcopy(others[0]) if others else \
                    None if doc.get(f) is not None else STAND_INS[type_word(d["fields"][f])]
                changed = True
            out[d["name"]].append(twin)
    return out if changed else None


class SelectingSide(MongoSide):
    """The reference, noting the ids each write command selects."""

    def __init__(self, db):
        super().__init__(db)
        self.selected = []

    def write(self, cmd):
        coll, kind, where = self.db[cmd["collection"]], cmd["kind"], cmd.get("filter") or {}
        if kind in ("updateMany", "deleteMany"):
            ids = [d["_id"] for d in coll.find(where)]
        elif kind in ("updateOne", "deleteOne", "findOneAndUpdate"):
            order = (cmd.get("options") or {}).get("sort") or {"_id": 1}
            ids = [d["_id"] for d in coll.find(where).sort(list(order.items())).limit(1)]
        else:
            ids = [d.get("_id") for d in cmd.get("docs") or [cmd.get("doc") or {}]]
        self.selected.append((kind, sorted(ids, key=key_of)))
        return super().write(cmd)


def outcome(definitions, docs, reg, req, ctx, rbac):
    """What a write does on the reference holding `docs`, as the caller may see it: the ids each
    command selects, the documents returned, and the tables without what the caller does not
    read."""
    db = reference_db(definitions, docs)
    side = SelectingSide(db)
    try:
        returned = perform(side, reg, req, ctx)
    except RuntimeError as e:
        return {"refused": str(e)}
    except Exception as e:
        if not is_mongodb_refusal(e):
            raise
        return {"selected": side.selected, "the reference refuses": str(e)}
    # The host trims a returned document for the caller as a read would (process_node).
    model = next(d for d in definitions if d["name"] == req.model)
    tables = {"returned": returned if returned == DUPLICATE else
              [seen(model, doc, rbac, req.caller) for doc in returned or []]}
    for d in definitions:
        collection = d.get("collection") or d["name"]
        for c in (collection, collection + "_deleted"):
            tables[c] = table(seen(d, doc, rbac, req.caller) for doc in db[c].find())
    return {"selected": side.selected, **tables}


def seen(definition, doc, rbac, caller):
    """A document as `caller` sees it; an id the reference made (an upsert's, without an
    idPrefix) stands as "new", since each run makes another."""
    hidden = hidden_fields(definition, doc, rbac, caller)
    return canon({k: "new" if type(v).__name__ == "ObjectId" else v for k, v in doc.items()
                  if k not in hidden})


# The check's answer by its inputs: no engine takes part, so each engine's run of a seed asks
# the same question.
HIDDEN_CHECKED = {}


def depends_on_hidden_values(stores, reg, req, ctx):
    """A write by a member does the same over documents differing only in what the member does
    not read."""
    if req.caller not in ("member", "other") or "$currentDate" in repr(req.args):
        return None  # the reference's clock would tell the runs apart
    key = repr((stores.definitions, stores.docs, stores.rbac, req))
    if key not in HIDDEN_CHECKED:
        if len(HIDDEN_CHECKED) > 5000:  # shrinking asks of many worlds, each once
            HIDDEN_CHECKED.clear()
        HIDDEN_CHECKED[key] = hidden_values_differ(stores, reg, req, ctx)
    return HIDDEN_CHECKED[key]


def hidden_values_differ(stores, reg, req, ctx):
    twin = twin_documents(stores.definitions, stores.docs, stores.rbac, req.caller)
    if twin is None:
        return None
    try:
        first = outcome(stores.definitions, stores.docs, reg, req, ctx, stores.rbac)
        second = outcome(stores.definitions, twin, reg, req, ctx, stores.rbac)
    except Exception:
        return None  # mongomock cannot run the write: the run of the request itself says so
    if first != second:
        changed = {name: [t for d, t in zip(stores.docs[name], items) if t != d]
                   for name, items in twin.items()}
        return (f"{HIDDEN_VALUES} {req.caller} does not read:\n"
                f"over the documents: {show(first)}\nover them changed to "
                f"{show({k: v for k, v in changed.items() if v})}: {show(second)}")
    return None


# ---- regression cases of writes -------------------------------------------------------------------


class WriteCase:
    def __init__(self, name, kind, model, ctx, models, docs, args, xfail=None, rbac=None):
        self.name = name
        self.rbac = rbac
        if kind == "then":
            # A write and the read after it: each {"kind", "model", "caller", ...its args}.
            args = {k: Request(r["kind"], r["model"], r["caller"],
                               **{x: v for x, v in r.items() if x not in ("kind", "model",
                                                                           "caller")})
                    for k, r in args.items()}
        self.request = Request(kind, model, caller_name(ctx), **args)
        self.models = models
        self.docs = docs
        self.xfail = xfail


def caller_name(ctx):
    return next(name for name, c in CALLERS.items() if c == ctx)


def write_case(name, kind, model, ctx, models, docs, args, xfail=None, rbac=None):
    """A pytest parameter holding one request found by the generator (the explorer's form):
    `kind` a write (insert, insert_many, upsert, update, update_many, remove) or, where the
    tables need the RBAC policy's stamp column, a read (read, read_one, count, command), by the
    caller `ctx`; `run_write_case` runs it."""
    import pytest

    return pytest.param(WriteCase(name, kind, model, ctx, models, docs, args, xfail, rbac),
                        id=name)


def run_write_case(request, c, engine):
    """The test body of a write case: its xfail mark for this engine, then both stores
    compared."""
    import pytest

    reason = c.xfail.get(engine.name) if isinstance(c.xfail, dict) else c.xfail
    if reason:
        request.applymarker(pytest.mark.xfail(strict=True, reason=reason))
    text = run(Stores(engine, c.models, c.docs, rbac=c.rbac), c.request)
    assert text is None, text
