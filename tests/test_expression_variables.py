"""A "$$" variable in a limited caller's expression is read as what it holds.

A relation lookup binds the owning document's local field (`rel_<field>`), so a relation's
condition may read it: such a variable is judged as that field of the owning model, under the
caller's field rules, RBAC field set and creator rules, and must be readable on every document
the caller reads. A nested relation sees the variables of the lookups around it. Variables an
expression binds itself (`$let`, `$map`, `$filter`, `$reduce`) hold what their checked values hold;
`$$NOW` and the other variables that hold no document data pass; `$$ROOT`/`$$CURRENT` stay
refused; any other name is refused. The host's own caller (no context, the system context) reads
as before."""

import copy

import pytest

import quillet_py
from differential import finish_read, make_registry
from pipeline_support import new_db
from plan_support import run_plan

CLERK = {"role": "clerk", "userId": "u-cy"}
ADMIN = {"role": "admin", "userId": "u-ad"}
SYSTEM = quillet_py.system_context()
DENIED = "ERR_PERMISSION:无访问权限"
HIDDEN = {"type": "string", "read": ["admin"]}


def expr_refused(name):
    return (f'ERR_PERMISSION:条件的 $expr 不支持 {name}'
            '（受限调用方的表达式只能以 "$字段" 引用可读字段）')


def models(loan_isbn=HIDDEN, book_isbn=HIDDEN, loan_read=("clerk", "admin", "creator")):
    """Loans join their book on the isbn, which only the admin may read; books join their loans
    the same way and sit on a shelf."""
    return [
        {"name": "Shelf", "collection": "shelves", "timestamps": False,
         "fields": {"label": "string"}},
        {"name": "Book", "collection": "books", "timestamps": False,
         "fields": {"title": "string", "isbn": book_isbn, "shelfId": "string", "tags": "array"},
         "relations": {
             "loans": {"model": "Loan", "localField": "isbn", "foreignField": "isbn"},
             "shelf": {"model": "Shelf", "type": "one", "localField": "shelfId",
                       "foreignField": "_id"}}},
        {"name": "Loan", "collection": "loans", "timestamps": False,
         "read": list(loan_read),
         "fields": {"isbn": loan_isbn, "returned": "boolean"},
         "relations": {"book": {"model": "Book", "type": "one", "localField": "isbn",
                                "foreignField": "isbn"}}},
    ]


DOCS = {
    "shelves": [{"_id": "s1", "label": "A"}, {"_id": "s2", "label": "B"}],
    "books": [
        {"_id": "b1", "title": "Dune", "isbn": "978-1", "shelfId": "s1", "tags": ["sf"]},
        {"_id": "b2", "title": "Emma", "isbn": "123-4", "shelfId": "s2", "tags": []},
    ],
    "loans": [
        {"_id": "l1", "isbn": "978-1", "returned": False, "createdBy": "u-cy"},
        {"_id": "l2", "isbn": "123-4", "returned": True, "createdBy": "u-bo"},
    ],
}

# Whether a loan's book comes back tells whether the hidden isbn starts with "9".
PROBE = {"$expr": {"$regexMatch": {"input": "$$rel_isbn", "regex": "^9"}}}
LOAN_BOOK = "Loan { _id book(condition: $c) { title } }"
BOOK_LOANS = "Book { _id loans(condition: $c) { returned } }"
# The shelf's lookup sits inside the book's and sees its variable, the loan's isbn.
NESTED = "Loan { _id book { title shelf(condition: $c) { label } } }"


def answer(reg, gql, condition, ctx):
    db = new_db()
    for name, docs in DOCS.items():
        db[name].insert_many(copy.deepcopy(docs))
    plan = reg.plan_query(gql, {"c": condition}, ctx)
    return sorted(finish_read(reg, plan, run_plan(db, reg, plan), ctx), key=lambda d: d["_id"])


# What the clerk gets when only Dune's loan keeps its book.
DUNE_ONLY = [{"_id": "l1", "book": {"title": "Dune"}}, {"_id": "l2", "book": None}]


def regex(input_):
    return {"$regexMatch": {"input": input_, "regex": "^9"}}


@pytest.mark.parametrize("gql, condition", [
    pytest.param(LOAN_BOOK, PROBE, id="one relation"),
    pytest.param(BOOK_LOANS, PROBE, id="many relation"),
    pytest.param(NESTED, PROBE, id="nested reads the outer variable"),
    pytest.param(LOAN_BOOK, {"$expr": regex("$$rel_isbn.x")}, id="path below the variable"),
    pytest.param(LOAN_BOOK, {"$or": [{"title": "x"}, {"$not": {"$expr": regex("$$rel_isbn")}}]},
                 id="under logic"),
    pytest.param(LOAN_BOOK, {"$expr": {"$let": {"vars": {"v": "$$rel_isbn"},
                                                "in": regex("$$v")}}}, id="let value"),
    pytest.param(LOAN_BOOK, {"$expr": {"$in": ["978-1", {"$map": {
        "input": ["$$rel_isbn"], "in": "$$this"}}]}}, id="map input"),
    pytest.param(LOAN_BOOK, {"$expr": {"$gt": [{"$size": {"$filter": {
        "input": "$tags", "as": "t", "cond": {"$eq": ["$$t", "$$rel_isbn"]}}}}, 0]}},
        id="outer variable inside a binding"),
])
def test_a_hidden_field_is_not_read_through_its_lookup_variable(gql, condition):
    with pytest.raises(RuntimeError) as refused:
        make_registry(models()).plan_query(gql, {"c": condition}, CLERK)
    assert str(refused.value) == DENIED
    # The host's own caller plans every one of them as before.
    for ctx in (None, SYSTEM):
        make_registry(models()).plan_query(gql, {"c": condition}, ctx)


@pytest.mark.parametrize("schema_models, rbac", [
    # No rule hides the isbn, but the clerk reads loans through a field set without it.
    pytest.param(models(loan_isbn="string", book_isbn="string"),
                 {"grants": [{"role": "clerk", "model": "Loan", "actions": ["read"],
                              "readFields": ["returned", "book"]}]}, id="field set"),
    # The clerk sees the isbn of the loans it created only.
    pytest.param(models(loan_isbn={"type": "string", "read": ["admin", "creator"]}), None,
                 id="creator only"),
])
def test_the_variable_follows_every_rule_of_its_field(schema_models, rbac):
    with pytest.raises(RuntimeError) as refused:
        make_registry(schema_models, rbac).plan_query(LOAN_BOOK, {"c": PROBE}, CLERK)
    assert str(refused.value) == DENIED


def test_a_caller_who_reads_the_field_gets_the_answer_it_tells():
    reg = make_registry(models())
    for ctx in (ADMIN, None, SYSTEM):
        assert answer(reg, LOAN_BOOK, PROBE, ctx) == DUNE_ONLY
    # Readable on every document through a role of its own, the field may be read so.
    clerk_reads = make_registry(models(loan_isbn={"type": "string", "read": ["clerk", "creator"]}))
    assert answer(clerk_reads, LOAN_BOOK, PROBE, CLERK) == DUNE_ONLY
    # A caller who reads its own loans only sees the isbn on every loan it reads.
    creator = {"type": "string", "read": ["admin", "creator"]}
    own_rows = make_registry(models(loan_isbn=creator, loan_read=["admin", "creator"]))
    assert answer(own_rows, LOAN_BOOK, PROBE, CLERK) == [{"_id": "l1", "book": {"title": "Dune"}}]


def test_the_innermost_lookup_binding_a_name_is_the_one_read():
    # The book's isbn is readable, the loan's is not; the loans of a book bind the book's.
    reg = make_registry(models(book_isbn="string"))
    inner = "Loan { _id book { title loans(condition: $c) { returned } } }"
    assert answer(reg, inner, PROBE, CLERK) == [
        {"_id": "l1", "book": {"title": "Dune", "loans": [{"returned": False}]}},
        {"_id": "l2", "book": {"title": "Emma", "loans": []}}]
    with pytest.raises(RuntimeError, match=f"^{DENIED}$"):
        reg.plan_query(LOAN_BOOK, {"c": PROBE}, CLERK)


@pytest.mark.parametrize("gql, condition, expected", [
    pytest.param(LOAN_BOOK, {"$expr": {"$let": {"vars": {"t": "$title"},
                                                "in": {"$eq": ["$$t", "Dune"]}}}},
                 DUNE_ONLY, id="let"),
    pytest.param(LOAN_BOOK, {"$expr": {"$in": ["sf", {"$map": {"input": "$tags",
                                                               "in": "$$this"}}]}},
                 DUNE_ONLY, id="map this"),
    pytest.param(LOAN_BOOK, {"$expr": {"$gt": [{"$size": {"$filter": {
        "input": "$tags", "as": "t", "cond": {"$eq": ["$$t", "sf"]}}}}, 0]}},
        DUNE_ONLY, id="filter as"),
    # The book's own lookup variable holds its shelf, which the clerk reads.
    pytest.param(NESTED, {"$expr": {"$eq": ["$$rel_shelfId", "s1"]}},
                 [{"_id": "l1", "book": {"title": "Dune", "shelf": {"label": "A"}}},
                  {"_id": "l2", "book": {"title": "Emma", "shelf": None}}],
                 id="readable lookup variable"),
])
def test_variables_over_readable_values_keep_working(gql, condition, expected):
    assert answer(make_registry(models()), gql, condition, CLERK) == expected


@pytest.mark.parametrize("condition", [
    pytest.param({"$expr": {"$lt": ["$$NOW", "$$CLUSTER_TIME"]}}, id="clock"),
    pytest.param({"$expr": {"$eq": [{"$reduce": {"input": "$tags", "initialValue": "",
                                                 "in": {"$concat": ["$$value", "$$this"]}}},
                                    "sf"]}}, id="reduce"),
    # A name the expression binds itself hides the lookup's variable of the same name.
    pytest.param({"$expr": {"$let": {"vars": {"rel_isbn": "$title"}, "in": regex("$$rel_isbn")}}},
                 id="let shadows"),
])
def test_variables_that_hold_no_hidden_value_are_planned(condition):
    # mongomock evaluates none of these; the plan carries the condition as written.
    plan = make_registry(models()).plan_query(LOAN_BOOK, {"c": condition}, CLERK)
    (lookup,) = [s["$lookup"] for s in plan["commands"][0]["pipeline"] if "$lookup" in s]
    assert lookup["pipeline"][0]["$match"]["$and"][1] == condition


ROADS = [
    pytest.param(lambda reg, c, ctx: reg.plan_query("Loan(condition: $c) { returned }",
                                                    {"c": c}, ctx), id="root condition"),
    pytest.param(lambda reg, c, ctx: reg.plan_query_one("Loan(condition: $c) { returned }",
                                                        {"c": c}, ctx), id="plan_query_one"),
    pytest.param(lambda reg, c, ctx: reg.plan_query_with_count(
        "Loan(condition: $c) { returned }", {"c": c, "page": 0, "pageSize": 5}, ctx),
        id="plan_query_with_count"),
    pytest.param(lambda reg, c, ctx: reg.plan_query("Loan(pipeline: $p) { returned }",
                                                    {"p": [{"$match": c}]}, ctx),
                 id="pass-through match"),
    pytest.param(lambda reg, c, ctx: reg.plan_federated("Loan(condition: $c) { returned }",
                                                        {"c": c}, ctx), id="federated"),
    pytest.param(lambda reg, c, ctx: reg.plan_count("Loan", c, ctx), id="plan_count"),
    pytest.param(lambda reg, c, ctx: reg.plan_update("Loan", {"$and": [{"_id": "l1"}, c]},
                                                     {"returned": True}, None, 0, ctx),
                 id="plan_update"),
    pytest.param(lambda reg, c, ctx: reg.plan_update_many("Loan", c, {"returned": True}, 0, ctx),
                 id="plan_update_many"),
    pytest.param(lambda reg, c, ctx: reg.plan_remove("Loan", {"$and": [{"_id": "l1"}, c]}, ctx),
                 id="plan_remove"),
]
# The loan's book lookup binds `rel_isbn` alone.
IN_RELATION = pytest.param(lambda reg, c, ctx: reg.plan_query(LOAN_BOOK, {"c": c}, ctx),
                           id="relation condition")
UNBOUND = ["$$nrel_isbn", "$$g_isbn", "$$rel_shelfId", "$$this", "$$x"]


@pytest.mark.parametrize("plan_of, name", [
    *[pytest.param(road.values[0], name, id=f"{road.id}-{name}")
      for road in ROADS for name in ["$$rel_isbn", *UNBOUND]],
    *[pytest.param(IN_RELATION.values[0], name, id=f"{IN_RELATION.id}-{name}")
      for name in UNBOUND],
])
def test_a_variable_nothing_binds_is_refused_on_every_road(plan_of, name):
    # Every isbn is readable here: the name itself is what is refused.
    reg = make_registry(models(loan_isbn="string", book_isbn="string"))
    condition = {"$expr": regex(name)}
    with pytest.raises(RuntimeError) as refused:
        plan_of(reg, condition, CLERK)
    assert str(refused.value) == expr_refused(name)
    # The system context and a call without one take the host's expressions as written.
    for ctx in (SYSTEM, None):
        plan_of(reg, condition, ctx)


@pytest.mark.parametrize("name", ["$$ROOT", "$$CURRENT"])
def test_the_whole_related_document_stays_hidden(name):
    # The book's isbn is hidden from the clerk, so the book may not be read whole.
    condition = {"$expr": {"$eq": [name, {}]}}
    reg = make_registry(models())
    with pytest.raises(RuntimeError) as refused:
        reg.plan_query(LOAN_BOOK, {"c": condition}, CLERK)
    assert str(refused.value) == expr_refused(name)
    for ctx in (SYSTEM, None):
        reg.plan_query(LOAN_BOOK, {"c": condition}, ctx)
