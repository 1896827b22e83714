// What one serving depot remembers between requests to keep credentials cheap and guessing slow:
// good depot password checks for a while (as keyed digests, never the password), and per peer its
// failed attempts and its registrations. Every table is bounded; all calls are thread-safe.
#pragma once

#include <string>

struct depot_guard;

depot_guard* depot_guard_create();
depot_guard* depot_guard_release(depot_guard* guard);

// True when this user, password and stored hash passed a full check a short while ago. A new stored
// hash (the password was changed) is never found.
bool depot_guard_remembers(depot_guard* guard, const std::string& user, const std::string& password,
                           const std::string& stored);
void depot_guard_remember(depot_guard* guard, const std::string& user, const std::string& password,
                          const std::string& stored);

// The credentials a peer may fail with, counted apart: a mistyped API key does not hold up the
// depot password of the same address.
enum class depot_credential : int { key, password, count };

// Counts a failed attempt of the peer and gives the milliseconds its answer waits: doubling with
// each failure in a row, up to a bound.
unsigned depot_guard_failed(depot_guard* guard, const std::string& peer, depot_credential kind);
// Whether the peer may have its credential checked now: not while its last failure is younger than
// its wait, nor while another check of the peer runs (a burst of guesses at once costs one check).
// A true answer marks the check running until depot_guard_failed or depot_guard_succeeded.
bool depot_guard_may_check(depot_guard* guard, const std::string& peer, depot_credential kind);
void depot_guard_succeeded(depot_guard* guard, const std::string& peer, depot_credential kind);
// Takes one registration from the peer's allowance (a bucket refilled over time); false when empty.
bool depot_guard_may_register(depot_guard* guard, const std::string& peer);

// The release to answer one half of a package pair (the package or its signature) from: the one
// the peer's other half came from a moment ago (which is then forgotten), else current (noted for
// the other half). A publish between the two downloads so cannot split a pair.
std::string depot_guard_pair_release(depot_guard* guard, const std::string& peer, const std::string& package,
                                     bool signature, const std::string& current);
