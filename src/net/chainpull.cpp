// The chain pull: bringing the local chain up to one peer's chain.
//
// Blocks asked for after a known block come by one of three request forms,
// in this order of preference (an empty answer moves on to the next):
//   A  "/api/blocks/batch-after-hash/" + hash + "/" + count   (at most 250)
//   B  "/api/blocks/after-hash/" + hash
//   C  "/api/blocks/after/" + number
// Every block goes through the block store (AddBlock) and the best-chain
// rebuild decides the canonical chain: nothing a peer says writes the store
// directly. Only one pull runs in the process at a time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "chain/replay/chainwalker.h"
#include "chain/rules/blockrules.h"
#include "chain/store/blockdb.h"
#include "ledger/logthrottle.h"
#include "ledger/networkconfig.h"
#include "ledger/parallelverifier.h"
#include "ledger/networktime.h"
#include "net/localpeerclient.h"
#include "net/peerlimits.h"
#include "net/peerreplies.h"
#include "net/peerpaths.h"
#include "net/peerurl.h"

namespace {

using Block = CFunctions::block_structure;
using Blocks = std::vector<Block>;

// The next batch of a pull, fetched and read on another thread while the
// batch before it is stored, and published to that batch's warmer once read:
// the warming then goes on into it, link by link from the stored batch's
// last block, so that its first blocks are warmed before its own store
// begins rather than raced by it.
struct NextBatch {
    std::atomic<bool> ready{false};
    // Set once by the reading thread, before ready.
    std::shared_ptr<const Blocks> blocks;
    std::vector<block_verdicts> verdicts;  // what the rules find of each block alone (CBlockRules::verdictsOf)
    // The signature checks of each block, made there too: block i's are
    // checks[checkStart[i]] up to checks[checkStart[i + 1]]. The warmers
    // move them out as they post them (each block once).
    std::vector<CParallelVerifier::signature_check> checks;
    std::vector<std::size_t> checkStart;
    // Kept by the warmer of the batch before, on the storing thread: the
    // blocks before warmedUntil were warmed, with checksThrough[i] checks in
    // the blocks before i.
    std::size_t warmedUntil = 0;
    std::vector<std::size_t> checksThrough;
};

// Signature checks on every core ahead of the stores of a pulled batch,
// on the helper threads while this thread judges the blocks. Warming starts
// once the batch's first block has been judged by every rule of block
// storage (its creator's selection among them) and takes only blocks that
// follow it link by link, each with the hash of its own header; at most two
// chunks of checks lie past the last block judged, so a peer's junk costs
// at most two chunks, and a refusal among warmed blocks stops the warming
// of the batch. Past the batch's last block the warming goes on into the
// next batch, when it has been read, by the same rules; that batch's warmer
// then starts where this one left.
class BatchWarmer {
public:
    // verdicts: for each block, what the rules find of it alone, whether its
    // hashes hold (its own hash that of its header among them) among them,
    // when the caller knows already (else its own hash is worked out here as
    // needed).
    // warmed, when given: the batch as the warmer before published it, with
    // what that warmed of it. next, when given: the batch after this one.
    BatchWarmer(const Blocks& blocks, const std::vector<block_verdicts>* verdicts, NextBatch* warmed = nullptr,
                NextBatch* next = nullptr)
        : blocks_(blocks), verdicts_(verdicts), next_(next) {
        if (warmed == nullptr || warmed->blocks.get() != &blocks) return;
        made_ = warmed;
        if (warmed->warmedUntil > 0 && warmed->checksThrough.size() == blocks.size() + 1) {
            warmedUntil_ = warmed->warmedUntil;
            checksThrough_ = warmed->checksThrough;
            warmedChecks_ = checksThrough_[warmedUntil_];
        }
    }
    // The last verdict heard: what is left of a chunk goes on into the next
    // batch while this thread writes this one.
    ~BatchWarmer() {
        if (!stopped_ && warmedUntil_ > 0 && warmedUntil_ == blocks_.size() && CParallelVerifier::enabled()) post();
    }
    BatchWarmer(const BatchWarmer&) = delete;
    BatchWarmer& operator=(const BatchWarmer&) = delete;

    // Call once blocks[index] has its verdict.
    void stored(std::size_t index, bool ok) {
        if (!ok) {
            if (index < warmedUntil_) stopped_ = true;  // a warmed block refused
            return;
        }
        if (stopped_ || !CParallelVerifier::enabled()) return;
        if (warmedUntil_ <= index) {
            // Nothing warmed past this block: the chain goes on from it.
            warmedUntil_ = index + 1;
            warmedChecks_ = 0;
            judgedChecks_ = 0;
            checksThrough_.assign(blocks_.size() + 1, 0);
        }
        judgedChecks_ = checksThrough_[index + 1];
        post();
    }

private:
    // Posts the next chunk past the blocks warmed, unless a chunk lies past
    // the last block judged already or a warm-up runs.
    void post() {
        // One background warm-up at a time, so this thread never waits.
        if (warmedChecks_ - judgedChecks_ >= CParallelVerifier::CHUNK_CHECKS ||
            CParallelVerifier::warmingInBackground())
            return;
        std::vector<CParallelVerifier::signature_check> checks;
        const Block* prev = &blocks_[warmedUntil_ - 1];
        warmedUntil_ = extend(blocks_, verdicts_, made_, warmedUntil_, checksThrough_, prev, checks);
        if (!stopped_ && warmedUntil_ == blocks_.size() && next_ != nullptr &&
            next_->ready.load(std::memory_order_acquire) && !nextStopped_) {
            const Blocks& next = *next_->blocks;
            if (next_->warmedUntil == 0) next_->checksThrough.assign(next.size() + 1, 0);
            if (next_->warmedUntil > 0) prev = &next[next_->warmedUntil - 1];
            next_->warmedUntil = extend(next, &next_->verdicts, next_, next_->warmedUntil, next_->checksThrough, prev,
                                        checks, &nextStopped_);
        }
        warmedChecks_ += checks.size();
        if (!checks.empty()) CParallelVerifier::warmInBackground(std::move(checks));
    }

    // Adds the checks of list's blocks from `from` on while they follow prev
    // link by link and the chunk has room, counting them in through; the
    // position after the last block taken. The checks are taken from made
    // when it holds list's, else made here. A block that does not follow
    // sets *broken (this batch's stop by default): nothing past it.
    std::size_t extend(const Blocks& list, const std::vector<block_verdicts>* holds, NextBatch* made, std::size_t from,
                       std::vector<std::size_t>& through, const Block*& prev,
                       std::vector<CParallelVerifier::signature_check>& checks, bool* broken = nullptr) {
        const bool takes = made != nullptr && made->checkStart.size() == list.size() + 1;
        const std::size_t had = checks.size();
        std::size_t end = from;
        for (; end < list.size() && checks.size() < CParallelVerifier::CHUNK_CHECKS; ++end) {
            const Block& b = list[end];
            if (b.previous_block_hash != prev->hash || b.previous_block_id != prev->number ||
                b.number <= prev->number || !hashHolds(list, holds, end)) {
                *(broken != nullptr ? broken : &stopped_) = true;  // the chain breaks here: nothing past it
                break;
            }
            if (takes) {
                for (std::size_t c = made->checkStart[end]; c < made->checkStart[end + 1]; ++c)
                    checks.push_back(std::move(made->checks[c]));
            } else {
                CParallelVerifier::addBlockChecks(b, checks);
            }
            through[end + 1] = through[from] + (checks.size() - had);
            prev = &b;
        }
        return end;
    }

    bool hashHolds(const Blocks& list, const std::vector<block_verdicts>* holds, std::size_t index) const {
        if (holds != nullptr && index < holds->size()) return (*holds)[index].hashesHold;
        return functions_.getBlockHash(list[index]) == list[index].hash;
    }

    const Blocks& blocks_;
    const std::vector<block_verdicts>* verdicts_;
    NextBatch* next_;
    NextBatch* made_ = nullptr;  // this batch as read ahead, with its checks made there
    CFunctions functions_;
    std::size_t warmedUntil_ = 0;             // blocks before this index were warmed (or passed over)
    std::size_t warmedChecks_ = 0;            // checks of the warmed blocks, counted from the first one judged
    std::size_t judgedChecks_ = 0;            // of those, the checks of blocks judged
    std::vector<std::size_t> checksThrough_;  // checks of the warmed blocks before each index
    bool stopped_ = false;
    bool nextStopped_ = false;  // the next batch breaks the chain: nothing of it past the break
};

// Held (try-locked) for a whole pull call.
std::mutex g_syncFromPeerMutex;

std::atomic<std::int64_t> g_pullDeadlineMs{peerlimits::pull_deadline_seconds * 1000};

}  // namespace

void CLocalPeerClient::setPullDeadlineMs(std::int64_t milliseconds) {
    g_pullDeadlineMs = milliseconds > 0 ? milliseconds : peerlimits::pull_deadline_seconds * 1000;
}

// One pull call: the peer, what it said about its tip, the configuration,
// the deadline, and whether anything changed the local chain.
class CLocalPeerClient::chain_pull {
public:
    chain_pull(std::string url, std::int64_t peerLatest, CNetworkConfig config)
        : url_(std::move(url)),
          peerLatest_(peerLatest),
          config_(std::move(config)),
          deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(g_pullDeadlineMs.load())) {}

    bool changed = false;  // a block was stored or a rebuild raised the tip
    bool stored = false;   // a block was stored
    // The hash of the last block of this call's batches that became the
    // local tip as it was stored; empty when none did.
    std::string servedTip;

    // The main loop after the local tip (the step "pull loop").
    void pullLoop(std::int64_t first, std::int64_t latest);
    // The local chain is at or past the peer's tip: repair when the peer's
    // tip block is not ours.
    void reconcileAtPeerTip(std::int64_t first, std::int64_t latest, const std::string& peerLatestHash);

    bool pullPeerHashLinkedFromTip(int budget);
    bool pullPeerForkRepairWindow(std::int64_t first, std::int64_t tip, int budget);
    bool pullPeerCanonicalChainFromBlock(std::int64_t start, int budget);
    bool pullPeerBlocksByNumberRange(std::int64_t start, int budget);
    void pullPeerCanonicalChain(int budget);
    // When a batch brought no progress: the store's own tip, a rebuild, the
    // hash-linked pull, the fork repair window and, with a canonical budget
    // above 0 and no repair that moved the tip, the canonical chain from
    // the peer's first block, each tried only while the tip has not moved
    // above before. The local tip afterwards; with no canonical budget, a
    // tip moved by a repair that did not report success counts as none
    // (at most before).
    std::int64_t recoverProgress(std::int64_t first, std::int64_t before, int left, int canonicalBudget);

    // Stores one block: false for a number of 0 or below or a hash already
    // stored, else what AddBlock says; a first block of an empty store is
    // made the first block under the same store lock.
    static bool storeBlock(const Block& block);
    // Stores every block of the list that has a number and a hash; the
    // number stored. verdicts, when given: what the rules find of each
    // block alone (CBlockRules::verdictsOf); sources, when given: the text each block was read
    // from, as CBlockDB::AddBlocks takes it; shared, when given, holds
    // blocks itself, for the store to share rather than copy; texts, when
    // given: each block's text form, made ahead (the store moves out those
    // it takes); warmed and next as BatchWarmer takes them.
    int storeParsedBlocks(const Blocks& blocks, const std::vector<block_verdicts>* verdicts = nullptr,
                          const std::vector<std::string_view>* sources = nullptr,
                          const std::shared_ptr<const Blocks>& shared = nullptr,
                          std::vector<std::string>* texts = nullptr, NextBatch* warmed = nullptr,
                          NextBatch* next = nullptr);
    // Rebuilds the best chain; the rebuild's tip when above current (the
    // chain then changed), else current.
    std::int64_t rebuildTip(std::int64_t current);

    // A GET of url + path, or nothing once the pull must end (stop or
    // deadline): every request of a pull is made here.
    std::string fetch(const std::string& path);
    // The blocks after `after` by form A (count at most `left`), else B,
    // else C when withNumber; by C alone when the block has no hash.
    std::string fetchAfter(const Block& after, int left, bool withNumber);
    bool live() const { return running && std::chrono::steady_clock::now() < deadline_; }
    static std::int64_t localLatest() { return CBlockDB().getLatestBlockId(); }

private:
    // Walks from cur along hash links, storing what comes, until the peer's
    // tip, the budget or an answer without usable blocks; count counts the
    // blocks taken.
    void walkFrom(Block cur, int& count, int budget);

    const std::string url_;
    const std::int64_t peerLatest_;
    const CNetworkConfig config_;
    const std::chrono::steady_clock::time_point deadline_;
};

std::string CLocalPeerClient::chain_pull::fetch(const std::string& path) {
    if (!live()) return std::string();
    return httpGet(url_ + path);
}

std::string CLocalPeerClient::chain_pull::fetchAfter(const Block& after, int left, bool withNumber) {
    std::string body;
    if (!after.hash.empty()) {
        const int count = std::min(peerlimits::max_blocks_per_sync_request, left);
        body = fetch(peerpaths::blocks_batch_after_hash + after.hash + "/" + std::to_string(count));
        if (body.empty()) body = fetch(peerpaths::blocks_after_hash + after.hash);
        if (!body.empty() || !withNumber) return body;
    } else if (!withNumber) {
        return body;
    }
    return fetch(peerpaths::blocks_after + std::to_string(after.number));
}

bool CLocalPeerClient::chain_pull::storeBlock(const Block& block) {
    if (block.number <= 0) return false;
    CBlockDB db;
    // A block held already is passed over before the store lock is taken.
    if (db.getBlockByHash(block.hash).number > 0) return false;
    return db.storeAdoptingFirst(block).added;
}

int CLocalPeerClient::chain_pull::storeParsedBlocks(const Blocks& blocks, const std::vector<block_verdicts>* verdicts,
                                                    const std::vector<std::string_view>* sources,
                                                    const std::shared_ptr<const Blocks>& shared,
                                                    std::vector<std::string>* texts, NextBatch* warmed,
                                                    NextBatch* next) {
    int stored = 0;
    BatchWarmer warmer(blocks, verdicts, warmed, next);
    // Stores a run together; at, when given, holds the index in `blocks` of
    // each run block (else the run is `blocks` itself).
    auto storeRun = [&](const Blocks& list, const std::vector<std::size_t>* at) {
        // The texts the blocks were read from go along with the whole batch.
        const auto results = CBlockDB().AddBlocks(
            list, [&](std::size_t k, bool ok) { warmer.stored(at != nullptr ? (*at)[k] : k, ok); },
            at == nullptr ? sources : nullptr, at == nullptr ? shared : nullptr, at == nullptr ? texts : nullptr,
            at == nullptr ? verdicts : nullptr);
        for (CBlockDB::add_result r : results)
            if (r == CBlockDB::add_result::stored) ++stored;
    };
    // The usual batch: every block names a parent, so the whole list is one
    // run, stored as it stands rather than copied into one.
    const bool oneRun = std::all_of(blocks.begin(), blocks.end(), [](const Block& b) {
        return b.number > 0 && !b.hash.empty() && b.previous_block_id > 0;
    });
    if (oneRun && !blocks.empty() && running) {
        storeRun(blocks, nullptr);
    } else {
        // Runs of blocks go to the store together; a genesis alone, since it
        // takes the first-block mark with it.
        Blocks run;
        std::vector<std::size_t> at;  // the index in `blocks` of each run block
        auto flush = [&] {
            if (run.empty()) return;
            storeRun(run, &at);
            run.clear();
            at.clear();
        };
        for (std::size_t i = 0; i < blocks.size() && running; ++i) {
            const Block& block = blocks[i];
            if (block.number <= 0 || block.hash.empty()) continue;
            if (block.previous_block_id > 0) {
                run.push_back(block);
                at.push_back(i);
                continue;
            }
            flush();
            const bool ok = storeBlock(block);
            warmer.stored(i, ok);
            if (ok) ++stored;
        }
        flush();
    }
    if (stored > 0) changed = this->stored = true;
    return stored;
}

std::int64_t CLocalPeerClient::chain_pull::rebuildTip(std::int64_t current) {
    const std::int64_t tip = CBlockDB().rebuildBestChainIndex();
    if (tip > current) {
        changed = true;
        return tip;
    }
    return current;
}

void CLocalPeerClient::chain_pull::walkFrom(Block cur, int& count, int budget) {
    while (cur.number > 0 && cur.number < peerLatest_ && count < budget && live()) {
        const std::string body = fetchAfter(cur, budget - count, false);
        if (body.empty()) break;
        Blocks blocks = CPeerReplies::readBlocks(body);
        // The blocks taken: within the budget, up to the first without a number or hash.
        std::size_t took = 0;
        while (took < blocks.size() && count + static_cast<int>(took) < budget && blocks[took].number > 0 &&
               !blocks[took].hash.empty())
            ++took;
        if (took == 0) break;
        blocks.resize(took);
        storeParsedBlocks(blocks);
        cur = blocks.back();
        count += static_cast<int>(took);
    }
}

bool CLocalPeerClient::chain_pull::pullPeerHashLinkedFromTip(int budget) {
    CBlockDB db;
    int pulled = 0;
    bool advanced = false;
    while (pulled < budget && live()) {
        const std::int64_t latest = db.getLatestBlockId();
        if (peerLatest_ >= 0 && latest >= peerLatest_) break;
        const Block tip = db.getBlock(latest);
        if (tip.number <= 0 || tip.hash.empty()) break;
        const std::string body = fetchAfter(tip, budget - pulled, false);
        if (body.empty()) break;
        const Blocks blocks = CPeerReplies::readBlocks(body);
        if (blocks.empty()) break;
        const int stored = storeParsedBlocks(blocks);
        pulled += std::max<int>(1, static_cast<int>(blocks.size()));
        std::int64_t newLatest = db.getLatestBlockId();
        if (newLatest <= latest) newLatest = std::max(newLatest, rebuildTip(latest));
        if (newLatest > latest) {
            advanced = true;
            continue;
        }
        if (stored <= 0) break;
    }
    return advanced;
}

bool CLocalPeerClient::chain_pull::pullPeerForkRepairWindow(std::int64_t first, std::int64_t tip, int budget) {
    if (peerLatest_ < 0 || first < 0) return false;
    const std::int64_t start = std::max(tip - peerlimits::fork_repair_window_blocks, first);
    if (pullPeerCanonicalChainFromBlock(start, budget)) return true;
    return pullPeerBlocksByNumberRange(start, budget);
}

bool CLocalPeerClient::chain_pull::pullPeerCanonicalChainFromBlock(std::int64_t start, int budget) {
    if (peerLatest_ < 0 || start < 0) return false;
    const std::int64_t before = localLatest();
    const std::string body = fetch(peerpaths::block_by_number + std::to_string(start));
    if (body.empty()) return false;
    const Blocks blocks = CPeerReplies::readBlocks(body);
    if (blocks.empty() || blocks.front().number <= 0 || blocks.front().hash.empty()) return false;
    const Block& cur = blocks.front();
    if (storeBlock(cur)) changed = stored = true;
    int count = 1;
    walkFrom(cur, count, budget);
    rebuildTip(before);
    return true;
}

bool CLocalPeerClient::chain_pull::pullPeerBlocksByNumberRange(std::int64_t start, int budget) {
    if (peerLatest_ < 0) return false;
    start = std::max<std::int64_t>(start, 0);
    const std::int64_t before = localLatest();
    int received = 0;
    int requests = 0;
    for (std::int64_t n = start;
         n <= peerLatest_ && received < budget && requests < peerlimits::number_range_max_requests && live(); ++n) {
        const std::string body = fetch(peerpaths::block_by_number + std::to_string(n));
        ++requests;
        if (body.empty()) continue;
        for (const Block& block : CPeerReplies::readBlocks(body)) {
            if (block.number <= 0) continue;
            if (storeBlock(block)) changed = stored = true;
            ++received;
        }
    }
    rebuildTip(before);
    return received > 0;
}

void CLocalPeerClient::chain_pull::pullPeerCanonicalChain(int budget) {
    const std::int64_t before = localLatest();
    const std::string body = fetch(peerpaths::blocks_first);
    if (body.empty()) return;
    const Blocks blocks = CPeerReplies::readBlocks(body);
    if (blocks.empty()) return;
    const Block& cur = blocks.front();
    if (cur.number <= 0 || cur.hash.empty()) return;
    if (!config_.genesisMatches(cur.number, cur.hash)) return;
    if (storeBlock(cur)) changed = stored = true;
    int count = 1;
    walkFrom(cur, count, budget);
    rebuildTip(before);
}

std::int64_t CLocalPeerClient::chain_pull::recoverProgress(std::int64_t first, std::int64_t before, int left,
                                                           int canonicalBudget) {
    std::int64_t latest = localLatest();
    if (latest > before) return latest;
    latest = rebuildTip(latest);
    if (latest > before) return latest;
    if (pullPeerHashLinkedFromTip(left) && (latest = localLatest()) > before) return latest;
    const bool repaired = pullPeerForkRepairWindow(first, before, left);
    latest = localLatest();
    // Without the canonical pull, only a repair that reports success counts.
    if (canonicalBudget <= 0) return repaired ? latest : std::min(latest, before);
    if (!repaired || latest <= before) {
        pullPeerCanonicalChain(canonicalBudget);
        latest = localLatest();
    }
    return latest;
}

void CLocalPeerClient::chain_pull::pullLoop(std::int64_t first, std::int64_t latest) {
    CBlockDB db;
    const int budget = peerlimits::pull_budget_blocks;
    int pulled = 0;
    // The request after a batch, made while the batch is being stored: the
    // very request the loop makes next when every block of the batch is
    // stored and its last one becomes the tip, so the peer's answer is
    // prepared (and read) while this side validates. Used only when that
    // came true.
    struct Answer {
        std::string body;
        Blocks blocks;                         // the body's blocks
        std::vector<block_verdicts> verdicts;  // worked out ahead: what the rules find of each block alone
        std::vector<std::string> texts;        // made ahead: each block's text form, as block storage writes it
        std::shared_ptr<const Blocks> shared;  // read ahead: the blocks, once published (`blocks` is then empty)
        // Where in body each block was read from, when a part held it alone
        // (an empty part otherwise): kept as offsets, since the answer moves.
        std::vector<std::pair<std::size_t, std::size_t>> sourceParts;
        void read() {
            std::vector<std::string_view> sources;
            blocks = CPeerReplies::readBlocks(body, &sources);
            sourceParts.clear();
            for (std::string_view part : sources)
                sourceParts.emplace_back(part.empty() ? 0 : static_cast<std::size_t>(part.data() - body.data()),
                                         part.size());
        }
        // For an answer read ahead, on its thread: what the rules find of
        // each block alone, its hashes and its form (which the warm-up checks
        // and the storage rules take rather than working them out again), the signature checks and the
        // text forms block storage writes, off the storing thread's path.
        // The blocks go to the warmer of the batch being stored (published)
        // as soon as their checks are made.
        void prepare(NextBatch& published) {
            CFunctions functions;
            verdicts.reserve(blocks.size());
            published.checkStart.reserve(blocks.size() + 1);
            for (const Block& b : blocks) {
                verdicts.push_back(CBlockRules::verdictsOf(b));
                published.checkStart.push_back(published.checks.size());
                CParallelVerifier::addBlockChecks(b, published.checks);
            }
            published.checkStart.push_back(published.checks.size());
            shared = std::make_shared<const Blocks>(std::move(blocks));
            blocks.clear();
            published.blocks = shared;
            published.verdicts = verdicts;
            published.ready.store(true, std::memory_order_release);
            texts.reserve(shared->size());
            for (const Block& b : *shared) texts.push_back(functions.blockJSON(b));
        }
        std::vector<std::string_view> sources() const {
            std::vector<std::string_view> out;
            out.reserve(sourceParts.size());
            for (const auto& [at, size] : sourceParts) out.push_back(std::string_view(body).substr(at, size));
            return out;
        }
    };
    struct Ahead {
        Block after;
        int left = 0;
        std::future<Answer> answer;
        // The answer's blocks as soon as they are read, for the warmer of the
        // batch stored meanwhile.
        std::shared_ptr<NextBatch> next = std::make_shared<NextBatch>();
    };
    std::optional<Ahead> ahead;
    // The last block of the batch stored last, while it is the tip: the next
    // request names it without reading it back from the store.
    Block storedTip;
    while (latest >= 0 && pulled < budget && live()) {
        if (latest >= peerLatest_) break;
        const std::int64_t before = latest;
        Block tip = storedTip.number == latest && !storedTip.hash.empty() && db.getLatestBlockHash() == storedTip.hash
                        ? storedTip
                        : db.getBlock(latest);
        storedTip = Block();
        if (tip.number <= 0) tip.number = latest;  // asked for by number alone (form C)
        const int left = budget - pulled;
        Answer answer;
        std::shared_ptr<NextBatch> warmed;  // what the warmer of the batch before warmed of this one
        if (ahead && ahead->left == left && ahead->after.number == tip.number && ahead->after.hash == tip.hash) {
            answer = ahead->answer.get();
            warmed = ahead->next;
        } else {
            answer.body = fetchAfter(tip, left, true);
            if (!answer.body.empty()) answer.read();
        }
        ahead.reset();  // an unused answer is waited for and dropped
        if (answer.body.empty()) {
            latest = recoverProgress(first, before, left, budget);
            if (latest > before) continue;
            break;
        }
        // Shared with block storage, which hands the blocks it stores on to
        // the next rebuild as they are, without copying them.
        const std::shared_ptr<const Blocks> shared =
            answer.shared ? answer.shared : std::make_shared<const Blocks>(std::move(answer.blocks));
        const Blocks& blocks = *shared;
        const int usable = static_cast<int>(std::count_if(
            blocks.begin(), blocks.end(), [](const Block& b) { return b.number > 0 && !b.hash.empty(); }));
        if (usable > 0 && usable < left && blocks.back().number > 0 && !blocks.back().hash.empty() &&
            blocks.back().number < peerLatest_ && live()) {
            ahead.emplace();
            ahead->after = blocks.back();
            ahead->left = left - usable;
            ahead->answer = std::async(std::launch::async,
                                       [this, after = ahead->after, count = ahead->left, published = ahead->next] {
                                           Answer a;
                                           a.body = fetchAfter(after, count, true);
                                           if (!a.body.empty()) a.read();
                                           a.prepare(*published);
                                           return a;
                                       });
        }
        const std::vector<std::string_view> sources = answer.sources();
        const int stored = storeParsedBlocks(blocks, answer.verdicts.empty() ? nullptr : &answer.verdicts, &sources,
                                             shared, answer.texts.empty() ? nullptr : &answer.texts, warmed.get(),
                                             ahead ? ahead->next.get() : nullptr);
        if (stored > 0) {
            latest = db.getLatestBlockId();
            if (latest > before) {
                if (blocks.back().number == latest) {
                    storedTip = CChainWalker::headerOf(blocks.back());
                    servedTip = blocks.back().hash;
                }
                pulled += stored;
                continue;
            }
            // The batch was stored but the tip did not move: progress now
            // comes from the fallbacks and does not consume the budget.
            latest = recoverProgress(first, before, left, left);
            if (latest <= before) break;
            continue;
        }
        latest = recoverProgress(first, before, left, 0);
        if (latest > before) continue;
        break;
    }
}

void CLocalPeerClient::chain_pull::reconcileAtPeerTip(std::int64_t first, std::int64_t latest,
                                                      const std::string& peerLatestHash) {
    if (peerLatestHash.empty()) return;
    const Block held = CBlockDB().getBlock(peerLatest_);
    if (held.number >= 1 && held.hash == peerLatestHash) return;
    // The chains differ at the peer's tip.
    const std::int64_t before = localLatest();
    const bool repaired = pullPeerForkRepairWindow(first, latest, peerlimits::pull_budget_blocks);
    if (!repaired || localLatest() <= before) pullPeerCanonicalChain(peerlimits::pull_budget_blocks);
}

bool CLocalPeerClient::syncFromPeer(const std::string& url) { return pullFromPeer(url).changed; }

CLocalPeerClient::pull_outcome CLocalPeerClient::pullFromPeer(const std::string& url) {
    pull_outcome outcome;
    std::unique_lock<std::mutex> exclusive(g_syncFromPeerMutex, std::try_to_lock);
    if (!exclusive.owns_lock()) return outcome;
    const std::string u = CPeerUrl::normalizePeerUrl(url);
    if (!running || u.empty()) return outcome;
    // The store's refusals of this peer's blocks are logged at its rate.
    const CLogThrottle::source_scope logSource(u);

    CBlockDB db;
    std::int64_t first, latest;
    {
        // Read and erase under the store lock: a store that another thread
        // is filling is never caught between a genesis and its first mark.
        CLockGuard lock(CBlockDB::storeLock());
        first = db.getFirstBlockId();
        latest = db.getLatestBlockId();
        if (first < 0 && latest >= 0) {
            db.DeleteAllKeepingSchema();
            first = latest = -1;
        }
    }

    const std::string body = running ? httpGet(u + peerpaths::status) : std::string();
    const std::int64_t peerFirst = CPeerReplies::firstBlockFromStatus(body);
    const std::string peerFirstHash = CPeerReplies::firstBlockHashFromStatus(body);
    std::int64_t peerLatest = CPeerReplies::latestBlockFromStatus(body);
    std::string peerLatestHash = CPeerReplies::latestBlockHashFromStatus(body);
    if (isTipBeyondClock(peerLatest)) {
        peerLatest = -1;
        peerLatestHash.clear();
    }
    const CNetworkConfig config = CNetworkConfig::current(CNetworkConfig::CONFIG_FILE);

    if (!running) return outcome;
    const peer_status probe = statusFromPeer(u);
    if (!running) return outcome;
    mergeProbeIntoRegistry(u, probe);
    // No answer: the probe's own reason stands ("empty status response").
    if (!probeAnswered(probe)) return outcome;
    if (!probe.rules_compatible) {
        setPeerError(u, "consensus rules mismatch");
        return outcome;
    }
    if (peerLatest < 0) {
        setPeerError(u, "missing latest block");
        return outcome;
    }
    if (!config.genesisMatches(peerFirst, peerFirstHash)) {
        setPeerError(u, "genesis mismatch");
        return outcome;
    }

    chain_pull pull(u, peerLatest, config);
    if (first > 0) {
        Block firstBlock = db.getBlock(first);
        if (firstBlock.number < 1 || firstBlock.hash.empty()) {
            pull.pullPeerCanonicalChain(peerlimits::pull_budget_blocks);
            first = db.getFirstBlockId();
            latest = db.getLatestBlockId();
            firstBlock = db.getBlock(first);
        }
        if (!config.genesisMatches(first, firstBlock.hash)) {
            setPeerError(u, "local genesis mismatch");
            return outcome;
        }
    }

    // What the call did, and whether the local tip is one the peer served.
    auto outcomeOf = [&]() {
        outcome.changed = pull.changed;
        outcome.stored = pull.stored;
        outcome.tipFromPeer = !pull.servedTip.empty() && CBlockDB().getLatestBlockHash() == pull.servedTip;
        return outcome;
    };
    latest = pull.rebuildTip(latest);
    if (latest >= peerLatest) {
        pull.reconcileAtPeerTip(first, latest, peerLatestHash);
        return outcomeOf();
    }
    if (first == -1) {
        const Blocks blocks = CPeerReplies::readBlocks(pull.fetch(peerpaths::blocks_first));
        pull.storeParsedBlocks(blocks);
        first = db.getFirstBlockId();
        latest = db.getLatestBlockId();
    }
    pull.pullLoop(first, latest);
    // The blocks this call stored are rebuilt into the best chain now, not
    // when the next call opens: once the peer's tip is reached, that call
    // comes only after the sync thread's pause, and the next call that does
    // open finds the store's rebuild already done.
    if (pull.stored) pull.rebuildTip(chain_pull::localLatest());
    return outcomeOf();
}
