"""restore_rows: flat SQL result rows folded back into nested documents by a statement's row
shape (grouping by `_id`, nested paths, relation regrouping, boolean/JSON decoding, and the
present list that tells an absent key from a stored null)."""

import pytest

import quillet_py


@pytest.fixture(scope="module")
def reg():
    return quillet_py.Registry()


def col(alias, *path, **flags):
    out = {"alias": alias, "path": list(path or (alias,))}
    out.update(flags)
    return out


def shape(*columns, present="__present"):
    return {"columns": list(columns), "present": present}


def rel(alias, *path, one=False):
    return col(alias, *path, isArray=True, one=one)


POSTS = shape(
    col("_id"),
    col("name"),
    rel("posts_0__id", "posts", "_id"),
    rel("posts_0_title", "posts", "title"),
)


def post_rows(*pairs, name="ann"):
    return [{"_id": 1, "name": name, "posts_0__id": i, "posts_0_title": t} for i, t in pairs]


# --- grouping ---------------------------------------------------------------------------------


def test_rows_group_by_id_in_first_appearance_order(reg):
    rows = [{"_id": 1, "name": "a"}, {"_id": 2, "name": "b"}, {"_id": 1, "name": "later"}]
    docs = reg.restore_rows(shape(col("_id"), col("name")), rows)
    assert docs == [{"_id": 1, "name": "a"}, {"_id": 2, "name": "b"}]


def test_ids_compare_as_whole_values(reg):
    rows = [{"_id": 1}, {"_id": "1"}, {"_id": None}, {"_id": None}]
    assert reg.restore_rows(shape(col("_id")), rows) == [{"_id": 1}, {"_id": "1"}, {}]


def test_without_id_column_every_row_is_a_document(reg):
    rows = [{"name": "a"}, {"name": "a"}]
    assert reg.restore_rows(shape(col("name")), rows) == [{"name": "a"}, {"name": "a"}]
    assert reg.restore_rows(shape(), [{"x": 1}, 5, {}]) == [{}, {}, {}]


def test_row_without_id_value_never_joins_another_document(reg):
    # The second row lacks the id column; it must not be folded into the document whose id is
    # its position in the list.
    rows = [{"_id": 1, "name": "a"}, {"name": "stray"}, {"_id": 1, "name": "b"}]
    docs = reg.restore_rows(shape(col("_id"), col("name")), rows)
    assert docs == [{"_id": 1, "name": "a"}, {"name": "stray"}]


def test_non_object_rows_are_tolerated(reg):
    docs = reg.restore_rows(shape(col("_id"), col("name", always=True)), [7, {"_id": 3}])
    assert docs == [{"name": None}, {"_id": 3, "name": None}]


# --- leaves -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "present,flags,expected",
    [
        (",_id,b,", {}, {"_id": 1}),
        (",_id,a,", {}, {"_id": 1, "a": None}),
        (",_id,", {"always": True}, {"_id": 1, "a": None}),
        (None, {}, {"_id": 1}),
        (",_id,ab,", {}, {"_id": 1}),
    ],
)
def test_null_leaf_kept_only_where_the_document_holds_the_key(reg, present, flags, expected):
    row = {"_id": 1, "a": None}
    if present is not None:
        row["__present"] = present
    assert reg.restore_rows(shape(col("_id"), col("a", **flags)), [row]) == [expected]


def test_null_leaf_without_present_alias_is_dropped(reg):
    rows = [{"_id": 1, "a": None, "__present": ",_id,a,"}]
    assert reg.restore_rows(shape(col("_id"), col("a"), present=""), rows) == [{"_id": 1}]


@pytest.mark.parametrize(
    "raw,decoded",
    [
        (1, True), (0, False), (1.0, True), (-0.0, False), ("1", True), ("0", False),
        ("1.0", True), ("+1", True), ("1e0", True), ("-0", False), (2, 2), ("true", "true"),
        ("yes", "yes"), (" 1", " 1"), ("", ""), (True, True),
    ],
)
def test_bool_column_decoding(reg, raw, decoded):
    docs = reg.restore_rows(shape(col("_id"), col("f", bool=True)), [{"_id": 1, "f": raw}])
    assert docs[0]["f"] == decoded
    assert type(docs[0]["f"]) is type(decoded)


@pytest.mark.parametrize(
    "raw,decoded",
    [
        ('{"x":1}', {"x": 1}),
        ("[1, 2]", [1, 2]),
        ("{bad", "{bad"),
        (5, 5),
        ('"s"', "s"),
        ("[" * 300 + "]" * 300, "[" * 300 + "]" * 300),
    ],
)
def test_json_column_decoding(reg, raw, decoded):
    docs = reg.restore_rows(shape(col("_id"), col("j", json=True)), [{"_id": 1, "j": raw}])
    assert docs[0]["j"] == decoded


def test_nested_path_builds_objects(reg):
    s = shape(col("_id"), col("address_city", "address", "city"), col("address_zip", "address", "zip"))
    docs = reg.restore_rows(s, [{"_id": 1, "address_city": "X", "address_zip": None}])
    assert docs == [{"_id": 1, "address": {"city": "X"}}]
    # The intermediate object stays even when its one leaf is a dropped null.
    docs = reg.restore_rows(s, [{"_id": 1, "address_city": None}])
    assert docs == [{"_id": 1, "address": {}}]


def test_later_leaf_overwrites_and_scalar_blocks_nesting(reg):
    s = shape(col("_id"), col("m", json=True), col("m_x", "m", "x"), col("dup", "name"), col("name"))
    docs = reg.restore_rows(s, [{"_id": 1, "m": "7", "m_x": "v", "dup": "first", "name": "second"}])
    assert docs == [{"_id": 1, "m": 7, "name": "second"}]


# --- relations --------------------------------------------------------------------------------


def test_list_relation_regroups_children_by_id(reg):
    docs = reg.restore_rows(POSTS, post_rows((1, "a"), (2, "b"), (1, "a")))
    assert docs == [{"_id": 1, "name": "ann", "posts": [{"_id": 1, "title": "a"},
                                                        {"_id": 2, "title": "b"}]}]


def test_outer_join_without_match_gives_empty_list(reg):
    assert reg.restore_rows(POSTS, post_rows((None, None))) == [
        {"_id": 1, "name": "ann", "posts": []}
    ]


@pytest.mark.parametrize("flags", [{"ones": [True]}, {"one": True}])
def test_single_relation_gives_first_child_or_no_key(reg, flags):
    # As an unwound lookup that joined nothing: no key.
    s = shape(
        col("_id"),
        dict(rel("p__id", "profile", "_id"), **flags),
        dict(rel("p_bio", "profile", "bio"), **flags),
    )
    rows = [{"_id": 1, "p__id": 9, "p_bio": "x"}, {"_id": 1, "p__id": 8, "p_bio": "y"},
            {"_id": 2, "p__id": None, "p_bio": None}]
    assert reg.restore_rows(s, rows) == [{"_id": 1, "profile": {"_id": 9, "bio": "x"}},
                                         {"_id": 2}]


def test_relation_without_id_column_keeps_every_row(reg):
    s = shape(col("_id"), rel("t", "tags", "name"))
    rows = [{"_id": 1, "t": "x"}, {"_id": 1, "t": "x"}, {"_id": 1, "t": None}]
    assert reg.restore_rows(s, rows) == [{"_id": 1, "tags": [{"name": "x"}, {"name": "x"}]}]


def test_null_leaves_in_children_need_always(reg):
    s = shape(
        col("_id"),
        rel("p_id", "posts", "_id"),
        rel("p_title", "posts", "title"),
        dict(rel("p_score", "posts", "score"), always=True),
    )
    rows = [{"_id": 1, "p_id": 5, "p_title": None, "p_score": None, "__present": ",title,score,"}]
    assert reg.restore_rows(s, rows) == [{"_id": 1, "posts": [{"_id": 5, "score": None}]}]


def test_nested_relations_regroup_per_level(reg):
    def nested(alias, *path, ones):
        return dict(col(alias, *path, isArray=True), ones=ones)

    s = shape(
        col("_id"),
        nested("p_id", "posts", "_id", ones=[False]),
        nested("a_id", "posts", "author", "_id", ones=[False, True]),
        nested("a_name", "posts", "author", "name", ones=[False, True]),
        nested("c_id", "posts", "comments", "_id", ones=[False, False]),
    )
    rows = [
        {"_id": 1, "p_id": 10, "a_id": 7, "a_name": "x", "c_id": 100},
        {"_id": 1, "p_id": 10, "a_id": 7, "a_name": "x", "c_id": 101},
        {"_id": 1, "p_id": 11, "a_id": None, "a_name": None, "c_id": None},
    ]
    assert reg.restore_rows(s, rows) == [{
        "_id": 1,
        "posts": [
            {"_id": 10, "author": {"_id": 7, "name": "x"}, "comments": [{"_id": 100}, {"_id": 101}]},
            {"_id": 11, "comments": []},
        ],
    }]


# --- arguments and errors ---------------------------------------------------------------------


def test_rows_that_are_not_a_list_give_nothing(reg):
    assert reg.restore_rows(POSTS, None) == []
    assert reg.restore_rows(POSTS, {"_id": 1}) == []
    assert reg.restore_rows(shape=POSTS, rows=()) == []


@pytest.mark.parametrize(
    "bad,message",
    [
        (None, "rowShape 缺少 columns"),
        ({"columns": {}}, "rowShape 缺少 columns"),
        ({"columns": [{"path": ["a"]}]}, "列缺 alias"),
        ({"columns": [col("_id"), {"alias": "x", "subShape": 5}]}, "rowShape 缺少 columns"),
        ({"columns": [{"alias": "x", "path": ["p"] * 300}]},
         "rowShape 列 x 的 path 超过 256 层：拒绝处理过深的行结构"),
    ],
)
def test_bad_shapes_are_refused(reg, bad, message):
    with pytest.raises(RuntimeError) as exc:
        reg.restore_rows(bad, [{"_id": 1}])
    assert str(exc.value) == message


def test_arguments_are_required_and_converted(reg):
    with pytest.raises(TypeError):
        reg.restore_rows(POSTS)
    with pytest.raises(TypeError):
        reg.restore_rows(POSTS, [{"_id": object()}])
