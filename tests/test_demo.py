"""The demo host and its roads (examples/): each module's main runs to the end without any service,
its output still shows what the road is meant to show, and says so: every step a line of what the
host did, its values, and a line of what they show; the demo host ends on a summary."""

import importlib
import json
import pathlib
import re
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))

ROADS = ["demo_host", "demo_pipeline", "demo_read_loop", "demo_plans", "demo_writes", "demo_sql",
         "demo_federation"]


@pytest.fixture(autouse=True)
def full_width(monkeypatch):
    # The demo cuts long values for the reader; the checks below want them whole.
    import demo_out

    monkeypatch.setattr(demo_out, "WIDTH", 1_000_000)


def output_of(module, capsys):
    importlib.import_module(module).main()
    return capsys.readouterr().out


def _value(text):
    try:
        return json.loads(text)
    except ValueError:
        return text


def labelled(out, label):
    """The values printed under `label` ("  label: value" lines), in order: JSON parsed, other
    text as it stands."""
    prefix = f"  {label}: "
    return [_value(line[len(prefix):]) for line in out.splitlines() if line.startswith(prefix)]


@pytest.mark.parametrize("module", ROADS)
def test_every_road_runs_to_the_end(module, capsys):
    assert output_of(module, capsys).strip()


def steps(out):
    """(first line, the lines under it) of each step: a step begins at an unindented line that is
    no heading, and runs to the next such line or heading."""
    found = []
    for line in out.splitlines():
        if not line.strip() or line.startswith("== "):
            found.append(None)
        elif not line.startswith(" "):
            found.append((line, []))
        elif found and found[-1] is not None:
            found[-1][1].append(line)
    return [s for s in found if s is not None]


@pytest.mark.parametrize("module", ROADS)
def test_every_step_says_what_the_host_did_and_what_it_shows(module, capsys):
    out = output_of(module, capsys)
    found = steps(out)
    assert found
    for first, lines in found:
        meanings = [line for line in lines if line.startswith("  → ")]
        # One line of meaning, the step's last, after the values it explains.
        assert len(meanings) == 1 and lines[-1] == meanings[0], first
        assert len(lines) >= 2 and len(meanings[0]) > 40, first


def meanings_after(out, first_line_start):
    """The meaning lines of the steps whose first line begins with `first_line_start`."""
    return [lines[-1] for first, lines in steps(out) if first.startswith(first_line_start)]


def meaning_after(out, first_line_start):
    (meaning,) = meanings_after(out, first_line_start)
    return meaning


def test_the_writes_say_why_the_probe_finds_nothing_and_why_a_draft_stays(capsys):
    out = output_of("demo_writes", capsys)
    own = meaning_after(out, "ann updates her own post p3")
    assert "$nor" in own and "null" in own and "confined to her posts" in own
    bos = meaning_after(out, "ann updates Bo's post p2")
    assert "may not see" in bos and "null" in bos
    draft = meaning_after(out, "admin removes {status: draft}")
    assert "admin's idea" in draft and "never stored" in draft
    assert "not one transaction" in meaning_after(out, "ann runs a nested mutation")


def test_the_decisions_show_what_the_static_rules_leave_to_rbac(capsys):
    out = output_of("demo_host", capsys)
    assert labelled(out, "can write Post") == [True, True, True]
    assert labelled(out, "RBAC can update Post") == [True, False, True]
    decision, pipeline = meanings_after(out, "caller staff")
    assert "allows it no write" in decision
    assert "{status: published}" in pipeline and "plan_query would refuse staff" in pipeline


def test_the_demo_host_closes_with_a_summary_of_what_ran_where(capsys):
    out = output_of("demo_host", capsys)
    headings = re.findall(r"^== (.*) ==$", out, re.MULTILINE)
    assert headings[-1] == "summary"
    summary = out[out.rindex("== summary ==\n"):].splitlines()[1:]
    assert [line.split(":")[0].split(",")[0].strip() for line in summary] == [
        "MongoDB", "SQLite", "both", "planned only", "read next"]
    for text in ("mongomock", "sqlite3", "docs/host-guide.md", "docs/query-guide.md"):
        assert text in "\n".join(summary), text


def test_read_plans_cover_the_three_modes_and_restore_the_page_order(capsys):
    out = output_of("demo_plans", capsys)
    assert re.findall(r"^  mode (\w+)", out, re.MULTILINE) == ["find", "two_phase", "aggregate"]
    # Staff's condition carries the RBAC row condition, and price is not fetched for it.
    assert '"filter":{"$and":[{"title":{"$ne":"Pricing"}},{"status":"published"}]}' in out
    assert labelled(out, "phase-1 ids") == [["u-bo", "u-ann"]]
    assert labelled(out, "phase-2 order") == [["u-ann", "u-bo"]]
    assert labelled(out, "restore_sort_order") == [["u-bo", "u-ann"]]
    docs = labelled(out, "document")
    assert [d["_id"] for d in docs] == ["p1", "p4", "u-bo", "u-ann", "p1", "p3"]
    assert "price" not in docs[0]
    # The asynchronous badge is filled in and the posts fetched for it are stripped again.
    assert docs[2] == {"_id": "u-bo", "badge": "2 posts, 1 published", "email": "bo@example.org",
                       "name": "Bo"}
    # Ann reads through the "creator" entry: only her own posts, totals computed.
    assert '{"$match":{"createdBy":"u-ann"}}' in out
    assert [d["total"] for d in docs[4:]] == [30, 0]


def test_writes_follow_the_probe_protocol_and_archive_before_deleting(capsys):
    out = output_of("demo_writes", capsys)
    # Ann writes only what she created and reads only that: each probe looks among her own rows
    # for a document she did not create, finds none, and her update of Bo's post changes nothing.
    assert labelled(out, "probe found") == [None, None, None]
    probes = labelled(out, "needsProbe")
    assert all({"createdBy": "u-ann"} in p["filter"]["$and"] for p in probes)
    assert labelled(out, "refused") == []
    assert labelled(out, "after (apply_write_defaults)")[-1] is None
    assert labelled(out, "delete filter") == [
        {"$and": [{"title": "ann's idea"}, {"createdBy": "u-ann"}]}, {"status": "draft"}]
    assert labelled(out, "posts_deleted now") == [["post-2", "p2"]]
    inserted, updated, ann_upsert = labelled(out, "stored")
    assert inserted["_id"] == updated["_id"] and updated["age"] == 41
    assert ann_upsert["createdBy"] == "u-ann"
    assert "\"authorId\":\"{{step.0._id}}\"" in out
    assert labelled(out, "step ids, filled into later steps") == [["usr-6", "post-7", "post-8"]]
    assert "usr-6" in labelled(out, "users now")[0]


def test_sql_road_binds_values_and_folds_rows_back(capsys):
    out = output_of("demo_sql", capsys)
    sql = [line.split(": ", 1)[1].split("  params ")[0]
           for line in out.splitlines() if line.startswith("  sql: ")]
    assert any("ON CONFLICT (\"email\") DO UPDATE" in s for s in sql)
    assert any(s.startswith("DELETE FROM \"invoices\"") for s in sql)
    for value in ("ann@shop.test", "Zed Ltd", "Ann's shop", "u-ann", "A-2"):
        assert not any(value in s for s in sql), value
    # Ann's update of a customer row she cannot see finds no row.
    assert labelled(out, "refused") == []
    assert None in labelled(out, "document")
    assert labelled(out, "invoices_deleted") == [[{"_id": "inv-2", "deletedAt": 1700000000}]]
    assert labelled(out, "restore_rows").count("4 rows -> 3 documents") == 1
    docs = [d for d in labelled(out, "document") if d is not None]
    acme = next(d for d in docs if d.get("name") == "Acme")
    assert acme["tags"] == ["b2b", "eu"]
    assert [i["number"] for i in acme["invoices"]] == ["A-1", "A-3"]
    assert labelled(out, "rows") == [[{"due": 150, "name": "Acme"},
                                      {"due": 45.5, "name": "Zed Ltd"}]]
    (invoices,) = labelled(out, "invoices")
    assert invoices["fields"]["amount"] == "number" and invoices["fields"]["paid"] == "boolean"
    assert invoices["relations"]["customers"]["localField"] == "customerId"


def test_federated_read_joins_the_two_sources(capsys):
    out = output_of("demo_federation", capsys)
    assert "unit 0: User on default (mongo)" in out
    assert "unit 1: Invoice on ledger (sqlite)" in out
    ann, bo = labelled(out, "document")
    assert sorted(i["number"] for i in ann["invoices"]) == ["A-1", "A-3", "Z-1"]
    assert bo == {"_id": "u-bo", "badge": "2 posts, 1 published", "name": "Bo",
                  "invoices": [{"amount": 80, "number": "A-2", "paid": False}]}
    assert re.findall(r"degraded (\w+):", out) == [
        "crossSourceChildPaging", "crossSourceChildPaging"]
    # The paged relation's sort and limit apply to the whole fetch of invoices, not per user.
    assert [d["invoices"] for d in labelled(out, "paged")] == [[{"number": "A-1"}], []]


def test_the_mongodb_side_runs_on_mongomock_with_the_tests_lookup_runner(capsys):
    import demo_app
    import mongomock_lookup

    assert isinstance(demo_app.seed_db().db, mongomock_lookup.LookupDatabase)
    out = output_of("demo_host", capsys)
    assert "== read plans on MongoDB (mongomock) ==" in out
    assert not (EXAMPLES / "demo_memdb.py").exists()


def test_the_demos_probe_runs_the_pre_command_of_a_remove_by_relation():
    # Ann removes only through "creator": her remove of the users with a published post is
    # probed, and the probe, like the remove, filters on the ids its pre-command finds.
    import demo_app
    import demo_writes

    reg, db = demo_app.setup(), demo_app.seed_db()
    ann = demo_app.CALLERS["ann"]

    def call(**probe):
        return reg.plan_remove("User", {"posts": {"status": "published"}}, ann, **probe)

    assert "preCommand" in call()["needsProbe"]
    plan = demo_writes.with_probe(call, db.run, lambda *shown: None)
    assert "__REL_PRED_IDS__" not in json.dumps(plan)
    assert "preCommand" not in plan["deleteCommand"]
    assert db.run(plan["deleteCommand"]) == 1  # Ann's own user; Bo's was made by the admin
    assert [u["_id"] for u in db.run({**plan["findCommand"], "filter": {}})] == ["u-bo"]
