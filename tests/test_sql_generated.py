"""Generated requests give MongoDB's answer on SQLite, PostgreSQL and MariaDB: each seed is one
world of models and documents and a dozen requests over it (reads, counts, groups, host stages,
command documents, writes by the system and by limited callers), run on the reference and on the
engine (see generated.py for what is generated and what counts as the same answer). The seeds are
fixed: the same commit gives the same answer. tests/explore_generated.py runs fresh seeds and
shrinks what it finds."""

import pytest

import generated

SEEDS = range(40)
REQUESTS = 12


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


def test_faults_being_mended_stay_out_unless_switched_on():
    """A switched-off fault generates none of its inputs; switched on, some seed does."""
    def names(switches):
        out = set()
        for seed in range(30):
            for d in generated.world(seed, switches).definitions:
                out |= set(d["fields"])
        return out

    assert not names(set()) & {"true", "false"}
    assert names({"keyword_literal_columns"}) & {"true", "false"}
