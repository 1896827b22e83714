// The serving depot's memory of credentials and peers. Good checks are kept as HMAC-SHA-256 digests
// under a key made at start and held only in memory, so a dump of this table gives no password.
#include "depot/depot_guard.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>

namespace {

using depot_clock = std::chrono::steady_clock;
using depot_digest = std::array<unsigned char, 32>;

// A good password check is trusted again for this long, and this many are kept.
constexpr auto depot_remember_for = std::chrono::minutes(10);
constexpr std::size_t depot_remembered_limit = 256;
// Failed attempts: the first waits this long, each further one in a row twice as long, up to the
// bound; a peer quiet for the forgetting time starts again from the first.
constexpr unsigned depot_first_wait_ms = 200;
constexpr unsigned depot_longest_wait_ms = 5000;
constexpr auto depot_failures_forgotten = std::chrono::minutes(15);
// Registrations: a peer holds this many at once and gets one back every refill period.
constexpr double depot_registration_burst = 30;
// At one every 2 seconds, an empty allowance is full again after 60 seconds.
constexpr auto depot_registration_refill = std::chrono::seconds(2);
constexpr std::size_t depot_peer_limit = 10000;
// The second half of a package pair is expected within this time.
constexpr auto depot_pair_wait = std::chrono::minutes(2);
constexpr std::size_t depot_pair_limit = 10000;

// One half of a package and signature pair, already asked for and waiting for the other. signature
// tells which half came first, release is what it was given.
struct depot_pair_half {
    bool signature = false;
    std::string release;
    depot_clock::time_point until{};
};

// The run of failed checks of one peer for one kind of credential.
struct depot_failures {
    // Set by depot_guard_may_check and cleared by depot_guard_failed or depot_guard_succeeded, so
    // a check that was allowed must be reported to one of the two; until then further checks of
    // that kind are refused.
    bool checking = false;
    unsigned count = 0;
    // Time of the latest failure; both the wait and the forgetting count from it.
    depot_clock::time_point at{};
    unsigned wait_ms = 0;
};

// Failures are kept per kind of credential, so a wait for one kind does not hold up another.
struct depot_peer_state {
    depot_failures failures[static_cast<int>(depot_credential::count)];
    // A fraction, so that time shorter than a whole refill period is not lost between requests.
    double allowance = depot_registration_burst;
    depot_clock::time_point refilled_at{};
    depot_clock::time_point seen{};
};

}  // namespace

// The lock covers the three maps. The key is written only before the guard is handed out, so
// digests are made without the lock.
struct depot_guard {
    std::mutex lock;
    unsigned char key[32] = {};
    std::map<depot_digest, depot_clock::time_point> remembered;
    std::map<std::string, depot_peer_state> peers;
    std::map<std::string, depot_pair_half> pairs;
};

namespace {

// User "ab" with password "c" begins "2:ab1:c", while "a" with "bc" begins "1:a2:bc". The stored
// hash is part of the text, so once it changes, digests remembered for the old one no longer
// match.
bool depot_guard_digest(depot_guard* guard, const std::string& user, const std::string& password,
                        const std::string& stored, depot_digest* digest)
{
    // Lengths first, so that no two different triples give the same text.
    std::string text = std::to_string(user.size()) + ":" + user + std::to_string(password.size()) + ":" + password +
                       stored;
    unsigned int length = 0;
    bool made = HMAC(EVP_sha256(), guard->key, sizeof guard->key, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), digest->data(), &length) != nullptr &&
                length == digest->size();
    // The text holds the password in the clear, so it is wiped before its memory is freed.
    OPENSSL_cleanse(text.data(), text.size());
    return made;
}

// The peer's record, made when missing; when the table is full the one seen longest ago goes.
depot_peer_state& depot_guard_peer(depot_guard* guard, const std::string& peer, depot_clock::time_point now)
{
    auto found = guard->peers.find(peer);
    if (found == guard->peers.end()) {
        // Looks through the whole table, but only when a new peer meets a full one.
        if (guard->peers.size() >= depot_peer_limit) {
            auto oldest = std::min_element(guard->peers.begin(), guard->peers.end(), [](const auto& a, const auto& b) {
                return a.second.seen < b.second.seen;
            });
            guard->peers.erase(oldest);
        }
        found = guard->peers.emplace(peer, depot_peer_state{}).first;
        // A new record starts with a full allowance, and its refill counts from now.
        found->second.refilled_at = now;
    }
    found->second.seen = now;
    // The reference is good only while the caller holds the lock, since another call may erase the
    // record.
    return found->second;
}

}  // namespace

depot_guard* depot_guard_create()
{
    auto* guard = new depot_guard;
    // Without a random key there is no guard: the caller gets null.
    if (RAND_bytes(guard->key, sizeof guard->key) != 1) {
        delete guard;
        return nullptr;
    }
    return guard;
}

depot_guard* depot_guard_release(depot_guard* guard)
{
    if (guard == nullptr) return nullptr;
    // Unlike a plain memset before a delete, this wipe is not optimised away.
    OPENSSL_cleanse(guard->key, sizeof guard->key);
    delete guard;
    return nullptr;
}

bool depot_guard_remembers(depot_guard* guard, const std::string& user, const std::string& password,
                           const std::string& stored)
{
    depot_digest digest{};
    // The digest is made before the lock is taken, so hashing does not hold up other threads.
    if (!depot_guard_digest(guard, user, password, stored, &digest)) return false;
    std::lock_guard<std::mutex> hold(guard->lock);
    auto found = guard->remembered.find(digest);
    if (found == guard->remembered.end()) return false;
    // A hit does not extend the time: ten minutes after it was remembered, a password needs a full
    // check again.
    if (depot_clock::now() < found->second) return true;
    guard->remembered.erase(found);
    return false;
}

void depot_guard_remember(depot_guard* guard, const std::string& user, const std::string& password,
                          const std::string& stored)
{
    depot_digest digest{};
    // Nothing is lost without a digest; the next check is simply not a remembered one.
    if (!depot_guard_digest(guard, user, password, stored, &digest)) return;
    depot_clock::time_point now = depot_clock::now();
    std::lock_guard<std::mutex> hold(guard->lock);
    if (guard->remembered.size() >= depot_remembered_limit) {
        // Expired entries go first; if all 256 are still good, the table is emptied, which costs
        // each of them one more full check.
        std::erase_if(guard->remembered, [now](const auto& entry) { return entry.second <= now; });
        if (guard->remembered.size() >= depot_remembered_limit) guard->remembered.clear();
    }
    guard->remembered[digest] = now + depot_remember_for;
}

unsigned depot_guard_failed(depot_guard* guard, const std::string& peer, depot_credential kind)
{
    depot_clock::time_point now = depot_clock::now();
    std::lock_guard<std::mutex> hold(guard->lock);
    depot_failures& failures = depot_guard_peer(guard, peer, now).failures[static_cast<int>(kind)];
    // Tested before counting, so the failure reported now becomes the first of a new row.
    if (failures.count > 0 && now - failures.at > depot_failures_forgotten) failures.count = 0;
    failures.checking = false;
    failures.count++;
    // The waits run 200, 400, 800, 1600 and 3200 ms, then 5000 from the sixth failure on, where
    // 6400 meets the bound. The limit of 16 keeps the shift within the width of unsigned however
    // long the row gets.
    unsigned shift = std::min(failures.count - 1, 16u);
    failures.wait_ms = std::min(depot_longest_wait_ms, depot_first_wait_ms << shift);
    failures.at = now;
    return failures.wait_ms;
}

// A true answer also claims the check: one runs at a time for each peer and kind, so parallel
// requests cannot get round the wait.
bool depot_guard_may_check(depot_guard* guard, const std::string& peer, depot_credential kind)
{
    depot_clock::time_point now = depot_clock::now();
    std::lock_guard<std::mutex> hold(guard->lock);
    depot_failures& failures = depot_guard_peer(guard, peer, now).failures[static_cast<int>(kind)];
    if (failures.checking) return false;
    // A refusal leaves the time of the failure alone, so asking too early does not lengthen the
    // wait.
    if (failures.count > 0 && now < failures.at + std::chrono::milliseconds(failures.wait_ms)) return false;
    failures.checking = true;
    return true;
}

void depot_guard_succeeded(depot_guard* guard, const std::string& peer, depot_credential kind)
{
    std::lock_guard<std::mutex> hold(guard->lock);
    // Looks the peer up without making a record, as one that is gone has nothing to reset.
    auto found = guard->peers.find(peer);
    if (found == guard->peers.end()) return;
    found->second.failures[static_cast<int>(kind)].count = 0;
    found->second.failures[static_cast<int>(kind)].checking = false;
}

bool depot_guard_may_register(depot_guard* guard, const std::string& peer)
{
    depot_clock::time_point now = depot_clock::now();
    std::lock_guard<std::mutex> hold(guard->lock);
    depot_peer_state& state = depot_guard_peer(guard, peer, now);
    // With 0.5 left and 3 seconds gone, 1.5 periods bring the allowance to 2, and this request
    // leaves 1.
    double periods = std::chrono::duration<double>(now - state.refilled_at) /
                     std::chrono::duration<double>(depot_registration_refill);
    state.allowance = std::min(depot_registration_burst, state.allowance + periods);
    state.refilled_at = now;
    // A refused request costs nothing, and the part gathered so far stays.
    if (state.allowance < 1) return false;
    state.allowance -= 1;
    return true;
}

// Keeps both halves on one release: if the package was answered from the current release and a new
// one is published before the signature is asked for, the signature still comes from the release
// the package came from.
std::string depot_guard_pair_release(depot_guard* guard, const std::string& peer, const std::string& package,
                                     bool signature, const std::string& current)
{
    std::string key = peer + "\n" + package;
    depot_clock::time_point now = depot_clock::now();
    std::lock_guard<std::mutex> hold(guard->lock);
    auto found = guard->pairs.find(key);
    // Only the opposite half within the time completes a pair. The same half asked for again
    // starts a new wait with the current release.
    if (found != guard->pairs.end() && found->second.until > now && found->second.signature != signature) {
        // Copied out before the erase destroys the entry.
        std::string release = found->second.release;
        guard->pairs.erase(found);
        return release;
    }
    if (guard->pairs.size() >= depot_pair_limit) {
        std::erase_if(guard->pairs, [now](const auto& entry) { return entry.second.until <= now; });
        // Clearing live halves means that their second requests are answered from the release
        // current by then.
        if (guard->pairs.size() >= depot_pair_limit) guard->pairs.clear();
    }
    guard->pairs[key] = depot_pair_half{signature, current, now + depot_pair_wait};
    return current;
}
