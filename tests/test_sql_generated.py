"""Generated requests give MongoDB's answer on SQLite, PostgreSQL and MariaDB: each seed is one
world of models and documents and a dozen requests over it (reads, counts, groups, host stages,
command documents, writes by the system and by limited callers), run on the reference and on the
engine (see generated.py for what is generated and what counts as the same answer). The seeds are
fixed: the same commit gives the same answer. tests/explore_generated.py runs fresh seeds and
shrinks what it finds."""

import pytest

import generated

SEEDS = range(150)
REQUESTS = 20


@pytest.mark.parametrize("seed", SEEDS)
def test_generated_requests_agree(engine, seed):
    w = generated.world(seed)
    stores = generated.stores_of(engine, w)
    failures = []
    for i, req in enumerate(generated.requests(w, REQUESTS)):
        text = generated.run(stores, req)
        if text:
            failures.append(f"request {i}: {req!r}\n{text}")
    assert not failures, "\n\n".join(failures)


def test_the_same_seed_gives_the_same_world_and_requests():
    first, again = generated.world(7), generated.world(7)
    assert first.definitions == again.definitions and first.docs == again.docs
    assert repr(generated.requests(first)) == repr(generated.requests(again))
    assert generated.world(8).definitions != first.definitions


def generated_inputs(switches, seeds=range(30)):
    """Each seed's world and requests under the given switches."""
    out = []
    for seed in seeds:
        w = generated.world(seed, switches)
        out.append((w, generated.requests(w, REQUESTS)))
    return out


def field_names(w):
    return {f for d in w.definitions for f in d["fields"]}


def string_fields_written_with_documents(w, reqs):
    strings = {f for d in w.definitions for f, t in d["fields"].items()
               if (t if isinstance(t, str) else t["type"]) == "string"}
    return any(isinstance(v, (dict, list)) and f in strings
               for r in reqs for data in [r.args.get("data") or {}]
               for f, v in {**data, **data.get("$set", {})}.items())


def writes(reqs):
    for r in reqs:
        yield from ([r.args["first"]] if r.kind == "then" else [r])


def held_values(w):
    """Every value the documents hold, those inside objects and arrays too."""
    def walk(v):
        yield v
        for x in (v.values() if isinstance(v, dict) else v if isinstance(v, list) else []):
            yield from walk(x)
    return [x for docs in w.docs.values() for d in docs for x in walk(d)]


# What each switch lets in, seen in a world and its requests.
SIGNS = {
    "nulls_under_operators": lambda w, reqs: any(
        (r.args.get("options") or {}).get("upsert") and
        None in ((r.args.get("data") or {}).get("$setOnInsert") or {}).values()
        for r in writes(reqs)),
    "sums_past_64_bits": lambda w, reqs: 2**62 in held_values(w),
    "wide_integers_in_object_sorts": lambda w, reqs: any(
        isinstance(d, dict) and 2**53 + 1 in d.values() for d in held_values(w)),
    "doubles_in_write_results": lambda w, reqs: any(
        type(v) is float and v in (0.0, 1.0) for v in held_values(w)),
    "case_folding_beyond_pairs": lambda w, reqs: any(
        isinstance(v, str) and ("\u212a" in v or "ſ" in v) for v in held_values(w)),
    "keyword_literal_columns": lambda w, reqs: bool(field_names(w) & {"true", "false"}),
    "long_names": lambda w, reqs: any(len(n.encode()) > 63 for n in field_names(w) | {
        d["collection"] for d in w.definitions}),
    "dash_keys": lambda w, reqs: any(k.startswith("-") for m in w.models
                                     for keys in m.key_kinds.values() for k in keys),
    "non_ascii_gql_names": lambda w, reqs: any(
        not r.gql().isascii() for r in reqs if "head" in r.args),
    "missing_foreign_field": lambda w, reqs: any("pid" not in d for d in w.docs[w.models[1].name]),
    "undeclared_sync_dependency": lambda w, reqs: "nickname" in repr(w.definitions),
    "host_lookup_stage": lambda w, reqs: "'$lookup'" in repr(reqs),
    "host_stage_missing_names": lambda w, reqs: "'$shoe'" in repr(reqs),
    "objects_into_string_columns": string_fields_written_with_documents,
}


@pytest.mark.parametrize("switch", sorted(SIGNS))
def test_a_fault_being_mended_is_generated_only_when_switched_on(switch):
    sign = SIGNS[switch]
    assert not any(sign(w, reqs) for w, reqs in generated_inputs(set()))
    assert any(sign(w, reqs) for w, reqs in generated_inputs({switch}, range(60)))
