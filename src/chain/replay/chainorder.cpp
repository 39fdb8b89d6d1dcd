/*
 * Answers listing queries from one kept Listing that every call shares. withOrder hands the view a
 * function that adds each walked block to the listing, then runs the query on it. The listing
 * stores a block's number and hash once and keeps records as positions into that list, grouped by
 * type, so a query only resolves the places it returns.
 */
#include "chain/replay/chainorder.h"

#include <array>
#include <string>
#include <vector>

#include "chain/replay/blockrefs.h"
#include "chain/replay/walkedview.h"
#include "chain/store/blockdb.h"

namespace {

using Block = CFunctions::block_structure;

// The record types the listing keeps places for: the known ones.
constexpr std::size_t kTypes = CFunctions::UPDATE_NAME + 1;

// A record's place: the block's position on the walk and the record's index.
struct Place {
    std::uint32_t position;
    std::uint32_t index;
};

class Listing {
public:
    void add(const Block& b) {
        // Read before refs_.add, while the size is still the index this block is about to take.
        const auto position = static_cast<std::uint32_t>(refs_.size());
        refs_.add(b);
        records_ += static_cast<std::int64_t>(b.records.size());
        for (std::size_t i = 0; i < b.records.size(); ++i) {
            const int typ = b.records[i].typ;
            // A type outside the table gets no place, which keeps the array index in range, but
            // records_ above has already counted it. The total can therefore exceed the sum of the
            // per-type lists.
            if (typ >= 0 && static_cast<std::size_t>(typ) < kTypes)
                places_[static_cast<std::size_t>(typ)].push_back({position, static_cast<std::uint32_t>(i)});
        }
    }

    std::vector<CChainOrder::block_ref> blocks(std::size_t limit) const {
        std::vector<CChainOrder::block_ref> out;
        // With 10 blocks and a limit of 3 this starts at 7 and returns the last three, oldest
        // first. Testing the size against the limit first keeps the unsigned subtraction from
        // wrapping when there are fewer blocks than the limit.
        const std::size_t from = limit > 0 && refs_.size() > limit ? refs_.size() - limit : 0;
        out.reserve(refs_.size() - from);
        for (std::size_t i = from; i < refs_.size(); ++i) out.push_back({refs_.number(i), refs_.hash(i)});
        return out;
    }

    std::vector<CChainOrder::record_ref> records(int typ, std::size_t limit) const {
        std::vector<CChainOrder::record_ref> out;
        if (typ < 0 || static_cast<std::size_t>(typ) >= kTypes) return out;
        const std::vector<Place>& all = places_[static_cast<std::size_t>(typ)];
        // The limit counts records of this type, not blocks, so several results may name the same
        // block.
        const std::size_t from = limit > 0 && all.size() > limit ? all.size() - limit : 0;
        out.reserve(all.size() - from);
        for (std::size_t i = from; i < all.size(); ++i)
            out.push_back(
                {refs_.number(all[i].position), refs_.hash(all[i].position), static_cast<std::int32_t>(all[i].index)});
        return out;
    }

    std::int64_t recordCount() const { return records_; }

private:
    std::int64_t records_ = 0;                       // records of every type
    CBlockRefs refs_;                                // the blocks in walk order
    std::array<std::vector<Place>, kTypes> places_;  // per record type, in walk order
};

// The listing of the walk to the tip.
CWalkedView<Listing>& walked() {
    // Built on the first call and kept for the life of the process.
    static CWalkedView<Listing> view(CWalkedView<Listing>::end_at::tip);
    return view;
}

template <class Use>
decltype(auto) withOrder(CBlockDB& db, Use use) {
    return walked().with(
        db, [](Listing& listing, const Block& b) { listing.add(b); }, use);
}

}  // namespace

std::vector<CChainOrder::block_ref> CChainOrder::blocks(CBlockDB& db, std::size_t limit) {
    return withOrder(db, [&](const Listing& l, std::int64_t) { return l.blocks(limit); });
}

std::vector<CChainOrder::record_ref> CChainOrder::records(CBlockDB& db, CFunctions::transaction_types type,
                                                          std::size_t limit) {
    return withOrder(db, [&](const Listing& l, std::int64_t) { return l.records(static_cast<int>(type), limit); });
}

std::int64_t CChainOrder::blockCount(CBlockDB& db) {
    // The count comes from the view itself, not from the listing.
    return withOrder(db, [](const Listing&, std::int64_t blocks) { return blocks; });
}

std::int64_t CChainOrder::recordCount(CBlockDB& db) {
    return withOrder(db, [](const Listing& l, std::int64_t) { return l.recordCount(); });
}

void CChainOrder::clear() { walked().clear(); }
