// What can still be read of a damaged settings file, and how the readable
// copies of one are joined.
//
// The store writes its file in one form (pretty-printed, two spaces a level,
// one top-level key per line, one list entry per line), so a file damaged in
// a few bytes still holds whole keys and whole list entries on lines of
// their own: each is read on its own, and a damaged one is passed over
// without taking its neighbours with it. Pure: no files, no logging.
#pragma once

#include <string_view>

#include "FenwardenCore/JSONValue.hpp"

namespace kavri::SettingsSalvage {

// Every top-level key of the text whose value reads whole; of a list whose
// value does not, the entries that do. Nothing of a text in another form.
JSONValue::Object read(std::string_view text);

// Adds `more` to `into`: keys `into` lacks, and the entries of a list both
// hold that `into`'s list lacks (after its own, in their order). Where both
// hold another kind of value, `into` keeps its own.
void join(JSONValue::Object& into, const JSONValue::Object& more);

}  // namespace kavri::SettingsSalvage
