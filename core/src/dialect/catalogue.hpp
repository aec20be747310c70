// Schema definitions derived from a SQL database's catalogue. The host reads the catalogue itself
// and flattens it into catalogue rows:
//   {"tables":  [{"name"}],
//    "columns": [{"table", "name", "type", "notnull", "pk"}],
//    "fks":     [{"table", "column", "refTable", "refColumn"}],
//    "indexes": [...] (accepted, not used),
//    "namespace": text}
// Every key is optional; a missing key or one of the wrong kind reads as empty, so the derivation
// accepts any value and never fails.
#pragma once

#include "common.hpp"

namespace quillet::dialect::catalogue {

// One definition per listed table, in the format `register` accepts, ordered by table name:
// {"name", "collection", "idPrefix": "", "timestamps": false, "fields", "relations"} and
// "namespace" when the rows carry a non-empty one. Primary-key columns become the field "_id";
// each foreign key a "one" relation named after the referenced table. A table "<t>_deleted" beside
// a derived table "<t>" is the archive twin that registering "<t>" brings along: it gets no
// definition, and a relation to it names the twin model "<t>Deleted".
Json schema_def_from_rows(const Json& rows);

}  // namespace quillet::dialect::catalogue
