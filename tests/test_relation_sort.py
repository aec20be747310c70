"""Sorts by a relation's fields: a sort key whose first step names a relation orders by what that
relation's lookup writes into each document, so the relation must be selected at the same level.
An unselected one is refused while planning, on every road and at every level; a selected one
orders the documents as MongoDB does, on mongomock and on the SQL engines."""

import copy

import pytest

from differential import case, run_case
from pipeline_support import new_db, registry_of
from plan_support import run_plan

AUTHOR = {"name": "Author", "timestamps": False, "fields": {"name": "string"}}
BOOK = {
    "name": "Book",
    "timestamps": False,
    "fields": {"title": "string", "authorId": "string"},
    "relations": {
        "author": {"model": "Author", "type": "one", "localField": "authorId",
                   "foreignField": "_id"},
        "loans": {"model": "Loan", "foreignField": "bookId"},
    },
}
MEMBER = {
    "name": "Member",
    "timestamps": False,
    "fields": {"name": "string"},
    "relations": {"loans": {"model": "Loan", "foreignField": "memberId"}},
}
LOAN = {
    "name": "Loan",
    "timestamps": False,
    "fields": {"dueDay": "int", "bookId": "string", "memberId": "string"},
    "relations": {
        "book": {"model": "Book", "type": "one", "localField": "bookId", "foreignField": "_id"},
        "member": {"model": "Member", "type": "one", "localField": "memberId",
                   "foreignField": "_id"},
    },
}
MODELS = [AUTHOR, BOOK, MEMBER, LOAN]

# Stored in an order no sort below gives, so a sort that orders nothing shows.
DOCS = {
    "Author": [{"_id": "a1", "name": "Kim"}, {"_id": "a2", "name": "Abe"}],
    "Book": [{"_id": "b1", "title": "Moby", "authorId": "a1"},
             {"_id": "b2", "title": "Emma", "authorId": "a2"},
             {"_id": "b3", "title": "Zorba", "authorId": "a1"}],
    "Member": [{"_id": "m1", "name": "Yan"}, {"_id": "m2", "name": "Ada"},
               {"_id": "m3", "name": "Lee"}],
    # l5's book is missing: its relation key sorts as null, before every title.
    "Loan": [{"_id": "l1", "dueDay": 3, "bookId": "b3", "memberId": "m1"},
             {"_id": "l2", "dueDay": 1, "bookId": "b1", "memberId": "m2"},
             {"_id": "l3", "dueDay": 3, "bookId": "b2", "memberId": "m3"},
             {"_id": "l4", "dueDay": 2, "bookId": "b1", "memberId": "m1"},
             {"_id": "l5", "dueDay": 1, "bookId": "bX", "memberId": "m2"}],
}

STAFF = {"role": "staff", "userId": "u1"}


@pytest.fixture
def reg():
    return registry_of(MODELS)


@pytest.fixture
def db():
    out = new_db()
    for d in MODELS:
        out[d["name"]].insert_many(copy.deepcopy(DOCS[d["name"]]))
    return out


def refused(key, relation, model):
    return (f'排序键 "{key}" 引用的关系 "{relation}"（模型 "{model}"）未被选择：'
            "请在同一层选择该关系后再按其字段排序（未选择的关系不做关联，拒绝静默按缺失字段排序）")


# Every road that plans a read from GQL. Each returns what the host would run: a plan with mode,
# commands and sort, or (build_pipeline) the bare stage list.
def via_query(reg, gql, params, ctx):
    return reg.plan_query(gql, params, ctx)


def via_query_one(reg, gql, params, ctx):
    return reg.plan_query_one(gql, params, ctx)


def via_count(reg, gql, params, ctx):
    return reg.plan_query_with_count(gql, params, ctx)


def via_paging(reg, gql, params, ctx):
    return reg.plan_query_with_count(gql, {**params, "page": 0, "pageSize": 50}, ctx)


def via_pipeline(reg, gql, params, ctx):
    return reg.build_pipeline(gql, params, ctx)["pipeline"]


def via_federated(reg, gql, params, ctx):
    (unit,) = reg.plan_federated(gql, params, ctx)["sources"]
    return unit


ROADS = [via_query, via_query_one, via_count, via_paging, via_pipeline, via_federated]


# ---- refused: a relation the level does not select ---------------------------------------------

UNSELECTED = [
    pytest.param("Loan(sort: $s) { dueDay }", {"book.title": 1}, "book.title", "book", "Loan",
                 id="root"),
    pytest.param("Loan(sort: $s) { dueDay }", {"book": 1}, "book", "book", "Loan",
                 id="root, the relation itself"),
    pytest.param("Loan(sort: $s) { dueDay book { title } }",
                 {"dueDay": 1, "book.title": 1, "member.name": -1}, "member.name", "member",
                 "Loan", id="root, mixed with a plain and a selected relation key"),
    pytest.param("Loan(sort: $s) { dueDay member { name loans { book { title } } } }",
                 {"book.title": 1}, "book.title", "book", "Loan",
                 id="root, selected only at a deeper level"),
    pytest.param("Book { title loans(sort: $s) { dueDay } }", {"member.name": 1}, "member.name",
                 "member", "Loan", id="relation parameters"),
    pytest.param("Member { name loans { book(sort: $s) { title author { name } } } }",
                 {"author.name": 1, "loans.dueDay": -1, "title": 1}, "loans.dueDay", "loans",
                 "Book", id="nested relation parameters, mixed keys"),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("gql, sort, key, relation, model", UNSELECTED)
def test_a_sort_by_an_unselected_relation_is_refused_while_planning(reg, road, gql, sort, key,
                                                                    relation, model):
    with pytest.raises(RuntimeError) as e:
        road(reg, gql, {"s": sort}, STAFF)
    assert str(e.value) == refused(key, relation, model)


def test_the_refusal_holds_without_a_context_and_under_text2query():
    t2q = registry_of(MODELS, profile="text2query")
    for gql in ("Loan(sort: $s) { dueDay }", "Book { loans(sort: $s) { dueDay } }"):
        with pytest.raises(RuntimeError) as e:
            t2q.plan_query(gql, {"s": {"member.name": 1}}, STAFF)
        # No text2query prefix: the refusal is no reduced feature of that profile.
        assert str(e.value) == refused("member.name", "member", "Loan")
    # The object-path restriction of text2query still comes first for an object field.
    obj = registry_of([{**LOAN, "fields": {**LOAN["fields"], "meta": "object"}}, AUTHOR, BOOK,
                       MEMBER], profile="text2query")
    with pytest.raises(RuntimeError, match=r"^ERR_TEXT2QUERY:.*U4 对象点号路径排序"):
        obj.plan_query("Loan(sort: $s) { dueDay }", {"s": {"book.title": 1, "meta.a": 1}}, STAFF)
    with pytest.raises(RuntimeError) as e:
        registry_of(MODELS).plan_query("Loan(sort: $s) { dueDay }", {"s": {"book.title": 1}})
    assert str(e.value) == refused("book.title", "book", "Loan")


def test_a_sort_that_is_no_object_is_refused_before_its_relations_are_judged():
    with pytest.raises(RuntimeError) as e:
        registry_of(MODELS).plan_query("Loan(sort: $s) { dueDay }", {"s": "book.title"})
    assert str(e.value) == 'sort 必须是对象（字段 → 1 / -1），收到 "book.title"'


# ---- not refused --------------------------------------------------------------------------------

PASSTHROUGH = [{"$lookup": {"from": "Book", "localField": "bookId", "foreignField": "_id",
                            "as": "book"}}]


@pytest.mark.parametrize("gql, params", [
    # A declared field of the relation's name is what the document holds.
    ("Shelf(sort: $s) { label }", {"s": {"book.title": 1}}),
    # The host's own pipeline joins what it likes.
    ("Loan(pipeline: $p, sort: $s) { dueDay }", {"p": PASSTHROUGH, "s": {"book.title": 1}}),
    # Names that are no relation of the level are not judged here.
    ("Loan(sort: $s) { dueDay book { title } }", {"s": {"title": 1, "loans.dueDay": 1}}),
])
def test_sorts_that_name_no_unselected_relation_are_planned(gql, params):
    shelf = {"name": "Shelf", "timestamps": False,
             "fields": {"label": "string", "book": "object", "bookId": "string"},
             "relations": {"book": {"model": "Book", "type": "one", "localField": "bookId",
                                    "foreignField": "_id"}}}
    plan = registry_of(MODELS + [shelf]).plan_query(gql, params)
    assert {"$sort": params["s"]} in plan["commands"][-1]["pipeline"]


def test_a_group_sorts_by_a_related_key_without_selecting_the_relation(reg):
    # Its keys are the group's own; the group planner joins what they name.
    params = {"g": {"by": ["book.title"], "agg": {"n": {"$count": "*"}}}, "s": {"book.title": 1}}
    plan = reg.plan_query("Loan(group: $g, sort: $s) { book.title n }", params, STAFF)
    assert plan["mode"] == "aggregate"


@pytest.mark.parametrize("gql, sort", [
    ("Loan(sort: $s) { dueDay book { title } }", {"book.title": 1}),
    ("Loan(sort: $s) { dueDay }", {"book.title": 1}),
])
def test_a_relation_the_caller_may_not_read_is_refused_for_its_right(gql, sort):
    # Selected or not, the relation's read right is judged first, and with the same answer.
    models = [AUTHOR, BOOK, MEMBER,
              {**LOAN, "relations": {**LOAN["relations"],
                                     "book": {**LOAN["relations"]["book"], "read": ["staff"]}}}]
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:无访问权限$"):
        registry_of(models).plan_query(gql, {"s": sort}, {"role": "guest", "userId": "u1"})


# ---- a selected relation orders the documents ---------------------------------------------------

SELECTED = [
    pytest.param("Loan(sort: $s) { dueDay book { title } }", {"s": {"book.title": 1, "_id": 1}},
                 ["l5", "l3", "l2", "l4", "l1"], id="root"),
    pytest.param("Loan(sort: $s) { dueDay book { title } }", {"s": {"book.title": 1, "dueDay": -1}},
                 ["l5", "l3", "l4", "l2", "l1"], id="relation key, then a plain one"),
    pytest.param("Loan(sort: $s) { dueDay member { name } }",
                 {"s": {"dueDay": 1, "member.name": -1, "_id": 1}},
                 ["l2", "l5", "l4", "l1", "l3"], id="plain key, then a relation one"),
    pytest.param("Loan(sort: $s) { dueDay book { title } member { name } }",
                 {"s": {"member.name": 1, "book.title": 1}},
                 ["l5", "l2", "l3", "l4", "l1"], id="two relations"),
    pytest.param("Loan(sort: $s) { dueDay book { title author { name } } }",
                 {"s": {"book.author.name": 1, "_id": 1}}, ["l5", "l3", "l1", "l2", "l4"],
                 id="through a nested relation"),
    # What the key orders by is fetched although the selection leaves it out.
    pytest.param("Loan(sort: $s) { dueDay member { _id } }",
                 {"s": {"member.name": 1, "_id": 1}}, ["l2", "l5", "l3", "l1", "l4"],
                 id="a related field left out of the selection"),
    pytest.param("Loan(sort: $s) { dueDay book { title author { _id } } }",
                 {"s": {"book.author.name": 1, "_id": 1}}, ["l5", "l3", "l1", "l2", "l4"],
                 id="a field left out, through a nested relation"),
    pytest.param("Loan(sort: $s) { dueDay book { author { name } } }",
                 {"s": {"book.title": -1, "_id": 1}}, ["l1", "l2", "l4", "l3", "l5"],
                 id="a field left out beside a nested relation"),
]


def road_ids(reg, db, road, gql, params):
    out = road(reg, gql, params, STAFF)
    if isinstance(out, list):
        docs = run_plan(db, reg, {"mode": "aggregate", "commands": [
            {"kind": "aggregate", "collection": "Loan", "pipeline": out}]})
    else:
        docs = run_plan(db, reg, out)
    return [d["_id"] for d in docs]


@pytest.mark.parametrize("road", [via_query, via_count, via_pipeline, via_federated])
@pytest.mark.parametrize("gql, params, ids", SELECTED)
def test_a_selected_relation_orders_the_rows_on_every_road(reg, db, road, gql, params, ids):
    assert road_ids(reg, db, road, gql, params) == ids


@pytest.mark.parametrize("gql, params, ids", SELECTED)
def test_a_selected_relation_picks_the_first_row_for_a_single_read(reg, db, gql, params, ids):
    assert road_ids(reg, db, via_query_one, gql, params) == ids[:1]


def test_a_paged_relation_sort_is_one_aggregation(reg, db):
    plan = reg.plan_query("Loan(sort: $s, skip: $k, limit: $n) { dueDay book { title } }",
                          {"s": {"book.title": 1, "_id": 1}, "k": 1, "n": 2}, STAFF)
    assert plan["mode"] == "aggregate"
    assert [d["_id"] for d in run_plan(db, reg, plan)] == ["l3", "l2"]

    params = {"s": {"book.title": -1, "_id": 1}, "page": 1, "pageSize": 2}
    plan = reg.plan_query_with_count("Loan(sort: $s) { dueDay book { title } }", params, STAFF)
    # The sort needs the lookup, so the page cannot be taken before it in a first phase.
    assert plan["mode"] == "aggregate" and plan["sort"] is None
    (sort,) = [s for s in plan["commands"][0]["pipeline"] if "$sort" in s]
    assert reg.sorts_by_relation(sort) is True
    assert [d["_id"] for d in run_plan(db, reg, plan)] == ["l4", "l3"]


def test_text2query_orders_by_a_selected_relation(db):
    t2q = registry_of(MODELS, profile="text2query")
    plan = t2q.plan_query("Loan(sort: $s) { dueDay book { title } }",
                          {"s": {"book.title": -1, "_id": 1}}, STAFF)
    # Its forced limit pages the query, yet the sort needs the lookup: one aggregation.
    assert plan["mode"] == "aggregate"
    assert [d["_id"] for d in run_plan(db, t2q, plan)] == ["l1", "l2", "l4", "l3", "l5"]


@pytest.mark.parametrize("selection", ["member { name }", "member { _id }"])
def test_a_selected_relation_orders_the_rows_of_a_relation(reg, db, selection):
    params = {"bs": {"title": 1}, "s": {"member.name": -1}}
    plan = reg.plan_query(f"Book(sort: $bs) {{ title loans(sort: $s) {{ dueDay {selection} }} }}",
                          params, STAFF)
    docs = run_plan(db, reg, plan)
    assert [(d["_id"], [loan["_id"] for loan in d["loans"]]) for d in docs] == [
        ("b2", ["l3"]), ("b1", ["l4", "l2"]), ("b3", ["l1"])]


@pytest.mark.parametrize("gql, sort, key, relation, model", [
    pytest.param("Loan(sort: $s) { dueDay book { title } }", {"book.author.name": 1},
                 "book.author.name", "author", "Book", id="root sort"),
    pytest.param("Loan(sort: $s) { dueDay book { title } }", {"book.author": 1}, "book.author",
                 "author", "Book", id="root sort, the nested relation itself"),
    pytest.param("Member { name loans(sort: $s) { dueDay book { title } } }",
                 {"dueDay": 1, "book.author.name": 1}, "book.author.name", "author", "Book",
                 id="a relation's sort"),
    pytest.param("Member { name loans(sort: $s) { book { loans { dueDay } } } }",
                 {"book.loans.book.title": 1}, "book.loans.book.title", "book", "Loan",
                 id="two levels below a relation's sort"),
])
@pytest.mark.parametrize("road", ROADS)
def test_a_sort_through_a_nested_relation_the_selection_leaves_out_is_refused(
        reg, road, gql, sort, key, relation, model):
    with pytest.raises(RuntimeError) as e:
        road(reg, gql, {"s": sort}, STAFF)
    assert str(e.value) == refused(key, relation, model)


# ---- the fetched sort key is not returned ---------------------------------------------------------

ATTENDEE = {"name": "Attendee", "collection": "attendees", "timestamps": False,
            "fields": {"name": "string", "phone": {"type": "string", "read": ["staff"]}}}
TICKET = {"name": "Ticket", "collection": "tickets", "timestamps": False,
          "fields": {"seat": "string", "attendeeId": "string"},
          "relations": {"attendee": {"model": "Attendee", "type": "one",
                                     "localField": "attendeeId", "foreignField": "_id"}}}
TICKET_MODELS = [ATTENDEE, TICKET]
# Stored in the order of neither the names nor the phones.
TICKET_DOCS = {
    "Attendee": [{"_id": "a1", "name": "Ann", "phone": "555-2"},
                 {"_id": "a2", "name": "Bob", "phone": "555-9"},
                 {"_id": "a3", "name": "Cid", "phone": "555-1"}],
    "Ticket": [{"_id": "t1", "seat": "A1", "attendeeId": "a1"},
               {"_id": "t2", "seat": "B4", "attendeeId": "a2"},
               {"_id": "t3", "seat": "C2", "attendeeId": "a3"},
               {"_id": "t4", "seat": "D7", "attendeeId": "aX"}],
}
TICKETS_BY_PHONE = "Ticket(sort: $s) { seat attendee { name } }"


def test_the_sort_key_orders_the_rows_and_leaves_the_answer_as_selected():
    reg = registry_of(TICKET_MODELS)
    db = new_db()
    for d in TICKET_MODELS:
        db[d["collection"]].insert_many(copy.deepcopy(TICKET_DOCS[d["name"]]))
    plan = reg.plan_query(TICKETS_BY_PHONE, {"s": {"attendee.phone": -1}}, STAFF)
    items = reg.prepare_query(plan["postprocess"], run_plan(db, reg, plan), STAFF)["items"]
    assert reg.strip_query(plan["postprocess"], items, STAFF)["items"] == [
        {"_id": "t2", "seat": "B4", "attendee": {"name": "Bob"}},
        {"_id": "t1", "seat": "A1", "attendee": {"name": "Ann"}},
        {"_id": "t3", "seat": "C2", "attendee": {"name": "Cid"}},
        {"_id": "t4", "seat": "D7", "attendee": None},
    ]


def test_a_left_out_sort_key_the_caller_may_not_read_is_refused():
    reg = registry_of(TICKET_MODELS)
    with pytest.raises(RuntimeError, match="^ERR_PERMISSION:无访问权限$"):
        reg.plan_query(TICKETS_BY_PHONE, {"s": {"attendee.phone": -1}}, {"role": "guest"})
    # Nor is it fetched for a builder's caller who may not read it.
    (lookup, *_rest) = reg.build_pipeline(TICKETS_BY_PHONE, {"s": {"attendee.phone": -1}},
                                          {"role": "guest"})["pipeline"]
    assert lookup["$lookup"]["pipeline"][-1] == {"$project": {"_id": 1, "name": 1}}


# ---- the same order on the SQL engines ------------------------------------------------------------

SQL_CASES = [
    case("root", "Loan(sort: $s) { dueDay book { title } }", params={"s": {"book.title": 1}}),
    case("descending, then a plain key", "Loan(sort: $s) { dueDay book { title } }",
         params={"s": {"book.title": -1, "dueDay": 1}}),
    case("plain key, then a relation one", "Loan(sort: $s) { dueDay member { name } }",
         params={"s": {"dueDay": 1, "member.name": -1}}),
    case("two relations", "Loan(sort: $s) { dueDay book { title } member { name } }",
         params={"s": {"member.name": 1, "book.title": 1}}),
    case("paged", "Loan(sort: $s, skip: $k, limit: $n) { dueDay book { title } }",
         params={"s": {"book.title": 1, "_id": 1}, "k": 1, "n": 3}),
    case("single read", lambda reg: reg.plan_query_one(
        "Loan(sort: $s) { dueDay book { title } }", {"s": {"book.title": -1}}, None)),
    case("page of a list with a count", lambda reg: {**reg.plan_query_with_count(
        "Loan(sort: $s) { dueDay book { title } }",
        {"s": {"book.title": 1, "_id": -1}, "page": 1, "pageSize": 2}, None)}),
    # Over many related rows MongoDB orders by the smallest value, descending by the largest.
    case("many relation", "Book(sort: $s) { title loans { dueDay } }",
         params={"s": {"loans.dueDay": -1, "title": 1}}),
    case("through a nested relation", "Loan(sort: $s) { dueDay book { title author { name } } }",
         params={"s": {"book.author.name": 1, "dueDay": -1}}),
    # The root's book, not the one joined below member: those rows would repeat every loan.
    case("a relation of the same name below", "Loan(sort: $s) { dueDay "
         "member { name loans { book { title } } } book { title } }",
         params={"s": {"book.title": -1}}),
    case("relation parameters",
         "Book(sort: $bs) { title loans(sort: $s) { dueDay member { name } } }",
         params={"bs": {"title": 1}, "s": {"member.name": -1}}, nested_order=True),
    case("relation parameters, mixed keys",
         "Member(sort: $ms) { name loans(sort: $s) { dueDay book { title author { name } } } }",
         params={"ms": {"name": 1}, "s": {"book.author.name": 1, "dueDay": -1}},
         nested_order=True),
    # The keys order by fields the selection leaves out.
    case("a related field left out", "Loan(sort: $s) { dueDay member { _id } }",
         params={"s": {"member.name": -1, "_id": 1}}),
    case("a field left out, through a nested relation",
         "Loan(sort: $s) { dueDay book { title author { _id } } }",
         params={"s": {"book.author.name": 1, "dueDay": -1}}),
    case("a field left out beside a nested relation",
         "Loan(sort: $s) { dueDay book { author { name } } }",
         params={"s": {"book.title": 1, "_id": -1}}),
    case("a field left out of a many relation", "Book(sort: $s) { title loans { memberId } }",
         params={"s": {"loans.dueDay": -1, "title": 1}}),
    case("a field left out, paged", "Loan(sort: $s, skip: $k, limit: $n) { dueDay member { _id } }",
         params={"s": {"member.name": 1, "_id": 1}, "k": 1, "n": 3}),
    case("a field left out, single read", lambda reg: reg.plan_query_one(
        "Loan(sort: $s) { dueDay member { _id } }", {"s": {"member.name": -1}}, None)),
    case("a field left out, relation parameters",
         "Book(sort: $bs) { title loans(sort: $s) { dueDay member { _id } } }",
         params={"bs": {"title": 1}, "s": {"member.name": -1}}, nested_order=True),
    case("a field left out, relation parameters through a nested relation",
         "Member(sort: $ms) { name loans(sort: $s) { dueDay book { author { _id } } } }",
         params={"ms": {"name": 1}, "s": {"book.author.name": 1, "dueDay": -1}},
         nested_order=True),
    # Phase one pages the books by their own keys; phase two's lookups order the loans.
    case("a field left out, relation parameters of a two-phase read",
         lambda reg: two_phase(reg.plan_query(
             "Book(sort: $bs, limit: $n) { title loans(sort: $s) { dueDay member { _id } } }",
             {"bs": {"title": -1}, "n": 2, "s": {"member.name": 1}}, None)),
         nested_order=True),
]


def two_phase(plan):
    assert plan["mode"] == "two_phase"
    return plan


@pytest.mark.parametrize("c", SQL_CASES)
def test_a_selected_relation_orders_the_rows_on_sql_as_on_mongodb(request, engine_name, c):
    run_case(request, c, engine_name, MODELS, DOCS)


@pytest.mark.parametrize("c", [
    case("descending phone", TICKETS_BY_PHONE, params={"s": {"attendee.phone": -1}}, ctx=STAFF),
    case("phone, then seat", TICKETS_BY_PHONE, params={"s": {"attendee.phone": 1, "seat": -1}},
         ctx=STAFF),
])
def test_a_left_out_sort_key_orders_the_rows_on_sql_as_on_mongodb(request, engine_name, c):
    run_case(request, c, engine_name, TICKET_MODELS, TICKET_DOCS)


# ---- federation ---------------------------------------------------------------------------------


def federated_registry(loan_source, book_source="s1"):
    """Members on "s1", loans and books where the test puts them."""
    return registry_of([{**MEMBER, "datasource": "s1"}, {**AUTHOR, "datasource": book_source},
                        {**BOOK, "datasource": book_source}, {**LOAN, "datasource": loan_source}])


@pytest.mark.parametrize("loan_source", [
    # Loans stay inside their member's command; their books come from another source.
    "s1",
    # Loans are a unit of their own, and so are their books.
    "s2",
])
def test_federation_refuses_a_sort_below_the_root_by_a_split_relation(loan_source):
    reg = federated_registry(loan_source, book_source="s3")
    with pytest.raises(RuntimeError) as e:
        reg.plan_federated("Member { name loans(sort: $s) { dueDay book { title } } }",
                           {"s": {"dueDay": 1, "book.title": 1}}, STAFF)
    assert str(e.value) == (
        "跨源排序无法下推: book.title（关系 Loan.book 的数据在其他数据源，"
        "只有根查询的排序可由 Host 在内存 join 后自行完成）：请改用本源字段排序")
    # Unselected, the relation is refused as on a plain read.
    with pytest.raises(RuntimeError) as e:
        reg.plan_federated("Member { name loans(sort: $s) { dueDay } }",
                           {"s": {"book.title": 1}}, STAFF)
    assert str(e.value) == refused("book.title", "book", "Loan")


def test_federation_reports_a_root_sort_by_a_split_relation_and_plans_it():
    reg = federated_registry("s2")
    plan = reg.plan_federated("Member(sort: $s) { name loans { dueDay } }",
                              {"s": {"loans.dueDay": 1, "name": 1}}, STAFF)
    assert [d["code"] for d in plan["degraded"]] == ["crossSourceSort"]
    root = plan["sources"][0]["commands"][0]["pipeline"]
    assert {"$sort": {"loans.dueDay": 1, "name": 1}} in root
    with pytest.raises(RuntimeError) as e:
        reg.plan_federated("Member(sort: $s) { name }", {"s": {"loans.dueDay": 1}}, STAFF)
    assert str(e.value) == refused("loans.dueDay", "loans", "Member")


def split_below_registry(datasource="s1"):
    """Loans, their books and members on one source, the books' authors on "s2"."""
    return registry_of([{**MEMBER, "datasource": datasource}, {**AUTHOR, "datasource": "s2"},
                        {**BOOK, "datasource": datasource}, {**LOAN, "datasource": datasource}])


def test_federation_reports_a_root_sort_through_a_relation_split_off_below_the_root():
    reg = split_below_registry()
    plan = reg.plan_federated("Loan(sort: $s) { dueDay book { title author { name } } }",
                              {"s": {"book.author.name": 1, "dueDay": 1}}, STAFF)
    assert [(d["code"], d["message"]) for d in plan["degraded"]] == [
        ("crossSourceSort", "跨源排序无法下推: book.author.name")]
    # Below the root no join in memory restores the order.
    with pytest.raises(RuntimeError) as e:
        reg.plan_federated("Member { name loans(sort: $s) { dueDay book { author { name } } } }",
                           {"s": {"book.author.name": 1}}, STAFF)
    assert str(e.value) == (
        "跨源排序无法下推: book.author.name（关系 Book.author 的数据在其他数据源，"
        "只有根查询的排序可由 Host 在内存 join 后自行完成）：请改用本源字段排序")


def test_federation_orders_by_a_left_out_field_of_a_relation_joined_in_its_unit():
    reg = split_below_registry()
    dbs = {"s1": new_db(), "s2": new_db()}
    for d in MODELS:
        db = dbs["s2" if d is AUTHOR else "s1"]
        db[d["name"]].insert_many(copy.deepcopy(DOCS[d["name"]]))
    plan = reg.plan_federated("Loan(sort: $s) { dueDay book { author { name } } }",
                              {"s": {"book.title": -1, "_id": 1}}, STAFF)
    assert plan["degraded"] == []
    results = [run_plan(dbs[unit["source"]], reg, unit) for unit in plan["sources"]]
    items = reg.prepare_query(plan["postprocess"], reg.merge_federated(plan, results),
                              STAFF)["items"]
    items = reg.strip_query(plan["postprocess"], items, STAFF)["items"]
    assert [d["_id"] for d in items] == ["l1", "l2", "l4", "l3", "l5"]
    assert items[0]["book"] == {"author": {"name": "Kim"}}


def test_a_sql_unit_leaves_a_sort_through_a_split_relation_to_the_host():
    reg = split_below_registry("lite")
    plan = reg.plan_federated("Loan(sort: $s) { dueDay book { title author { name } } }",
                              {"s": {"book.author.name": 1}}, STAFF,
                              {"sources": {"lite": "sqlite"}})
    (cmd,) = plan["sources"][0]["commands"]
    out = reg.dialect_translate("sqlite", cmd)
    assert [(u["code"], u["field"]) for u in out["unsupported"]] == [
        ("sortField", "book.author.name")]
    assert "ORDER BY" not in out["stmts"][0]["text"]
