#pragma once
// Every library track reduced to what matching reads, keyed by its track id.
#include "domain/matching.h"
#include "storage/db.h"

#include <vector>

namespace corvalen::storage {

// One candidate per row of `tracks`, in the order the database gives them. Reads only; a
// damaged artists_json gives a candidate without artist list.
std::vector<domain::MatchCandidate> load_candidates(Connection& conn);

}  // namespace corvalen::storage
