#pragma once
// The row records: one per table, one field per column in column order,
// written at build time from the tables of schema.cpp (the rules, and how a
// column's name, type, nullability and default give its field, are in
// rowgen.h). Columns that accept NULL have optional fields, except the
// automatic created/updated times and the columns declared ZeroWhenNull, which
// read NULL as their zero value. Row records never leave the persistence
// layer: the mappers convert them to domain records.
#include "internal/infrastructure/persistence/models/records.h"
