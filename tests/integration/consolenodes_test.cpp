// The console's words on two node programs over loopback, each console on a
// pipe: A creates a network, B follows it. One script on A runs every wallet,
// record, name and status word and compares each output whole. The expected
// texts are built here from what the nodes' API reports (blocks, mempool,
// status, peers), with a ledger of this file's own for the balances, so a
// fault in a view's layout or figures shows. A's "send" to B's key reaches a
// block, and B's "balance" and "history" show it; A's "peers" lists B and its
// "network" counts it. The nodes run with TZ=UTC and wait for real 15-second
// slots.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/nodeprocess.h"
#include "support/polluntil.h"
#include "support/workdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::jsonField;
using testsupport::nodeApi;
using testsupport::NodeProcess;

// The network time offset that puts A 13 seconds into a slot at start-up.
std::string leaderOffset() {
    // now % 15 lies in 0..14, so the offset lies in -1..13 and now plus the offset is always 13
    // past a multiple of 15. With now % 15 == 4 the offset is 9, and 4 + 9 = 13. It is worked out
    // at the call, so the node has to be started straight after it.
    const long now = static_cast<long>(std::time(nullptr));
    return std::to_string(13 - now % 15);
}

// Runs one console command with its answers and returns what it printed
// up to the next prompt. A prompt that another thread's lines cut off is
// written again before the answer; that copy is not part of the answer.
std::string command(NodeProcess& node, const std::string& lines) {
    // Counts every '>' in the whole output, not just real prompts. That is enough here because the
    // wait below also asks that the output end in '>'.
    auto prompts = [](const std::string& out) {
        std::size_t n = 0;
        for (std::size_t at = out.find('>'); at != std::string::npos; at = out.find('>', at + 1)) ++n;
        return n;
    };
    // Taken before the send. If it were read afterwards, part of the answer could already be in it
    // and would be cut off below.
    const std::string before = node.output();
    node.send(lines);
    std::string out;
    if (!testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
            out = node.output();
            // A higher count means that a new prompt has come, and the last character shows that
            // nothing is still being written after it. The count is tested first, which also keeps
            // back() off an empty string. After 30 seconds without this the answer is an empty
            // string, so the caller's comparison fails instead of hanging.
            return prompts(out) > prompts(before) && out.back() == '>';
        }))
        return std::string();
    // Drops the earlier output in front and the closing prompt at the end. With 100 characters
    // before and 150 now, it keeps 49 characters from position 100.
    out = out.substr(before.size(), out.size() - before.size() - 1);
    if (!out.empty() && out.front() == '>') out.erase(0, 1);
    return out;
}

using testsupport::contains;

// ---- Facts read from a node's API ------------------------------------------------

// One JSON object's members, read by name.
struct Fields {
    // The raw JSON text. Nothing is parsed ahead, so each read by name searches this text again.
    std::string text;
    std::string operator[](const std::string& name) const { return jsonField(text, name); }
    // Finds only members whose value is a string, because it looks for the quote after the colon.
    // It tells an absent member from one that is present but empty, which operator[] is not used
    // for here.
    bool has(const std::string& name) const { return contains(text, "\"" + name + "\":\""); }
};

// The pieces of text that follow each opening, up to the next one.
std::vector<Fields> split(const std::string& text, const std::string& opening) {
    // Each piece starts with the opening itself and runs to just before the next one. Text before
    // the first opening is dropped, and the last piece keeps all that is left, closing brackets
    // included. No opening at all gives an empty vector.
    std::vector<Fields> out;
    for (auto at = text.find(opening); at != std::string::npos;) {
        // The search starts past the current opening, since starting at it would find the same
        // place again and the loop would not end.
        const auto next = text.find(opening, at + opening.size());
        out.push_back({text.substr(at, next == std::string::npos ? std::string::npos : next - at)});
        at = next;
    }
    return out;
}

// One block as the API reports it. The number stays -1 when the answer holds none, which is how
// chainOf notices that a block could not be read.
struct Block {
    std::int64_t number = -1;
    Fields head;
    std::vector<Fields> records;
};

// Cuts the answer at its records array, so that a look-up in the head cannot hit a member of the
// same name inside a record. Without such an array the whole text becomes the head and the records
// stay empty.
Block blockOf(const std::string& json) {
    Block b;
    const auto records = json.find("\"records\":");
    b.head = {json.substr(0, records)};
    if (!b.head["number"].empty()) b.number = std::stoll(b.head["number"]);
    // Every record in the array is wrapped in its own "record" object, and that wrapper is where
    // the text is split. The position in the vector is the index that the views print after '#'.
    if (records != std::string::npos) b.records = split(json.substr(records), "{\"record\":{");
    return b;
}

// The node's chain from its first block to its tip, oldest first.
std::vector<Block> chainOf(unsigned short port) {
    // Walks back from the tip through the previous block ids rather than counting down, because
    // block numbers are slots and may have gaps: blocks 100, 101 and 103 are read as 103, 101,
    // 100. The views built on the result use front() and back(), so they need at least one block
    // in it.
    const Fields status{nodeApi(port, "GET", "/api/status")};
    const std::int64_t first = std::stoll(status["first_block_id"]);
    std::vector<Block> chain;
    Block b = blockOf(nodeApi(port, "GET", "/api/blocks/latest"));
    // A block that cannot be read has number -1, which is below the first number and ends the walk
    // with the part of the chain read so far.
    while (b.number >= first) {
        // Inserting at the front turns the newest-first walk into oldest-first order. Ledger
        // depends on that order: it stops at the first block past its limit and lets later names
        // replace earlier ones.
        chain.insert(chain.begin(), b);
        // The first block has no predecessor in this chain, so the walk must stop before asking
        // for one.
        if (b.number == first) break;
        b = blockOf(nodeApi(port, "GET", "/api/blocks/" + b.head["previous_block_id"]));
    }
    return chain;
}

// What may change under a view between two reads: the tips and mempools.
std::string moving(unsigned short a, unsigned short b) {
    // Joins both nodes' tip hashes and whole mempool answers into one string. Two equal strings,
    // one from before and one from after a view, mean that neither node took a block or a pending
    // record in between, as far as the two reads can tell.
    std::string facts;
    for (unsigned short port : {a, b})
        facts += jsonField(nodeApi(port, "GET", "/api/status"), "latest_block_hash") + "|" +
                 nodeApi(port, "GET", "/api/mempool") + "|";
    return facts;
}

// ---- The layout rules, written out for the expectation ---------------------------

std::string g(double value) {
    char buf[64];
    // "%g" gives six significant digits and drops trailing zeros, so 0.25 stays "0.25", 1.0
    // becomes "1" and 1234567 becomes "1.23457e+06". Expected figures must go through here, or
    // they differ from the view in form alone.
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}
// For amounts still held as JSON text. An empty field becomes 0 and prints as "0".
std::string g(const std::string& text) { return g(std::strtod(text.c_str(), nullptr)); }

// Text of up to 16 characters stays whole. Anything longer becomes its first 12 characters and
// three dots, so a 66-character key shows as 15 characters.
std::string shortText(const std::string& text) {
    if (text.empty()) return "-";
    return text.size() > 16 ? text.substr(0, 12) + "..." : text;
}

// Uses gmtime_r, so the result does not depend on the time zone of the test process. The nodes get
// TZ=UTC so that their own times can be compared with it. An empty field reads as 0 and gives
// 1970-01-01 00:00:00.
std::string utc(const std::string& epoch) {
    const std::time_t when = static_cast<std::time_t>(std::atol(epoch.c_str()));
    std::tm t{};
    gmtime_r(&when, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
    return buf;
}

// The array position is the type number stored in a block's record. Numbers outside 0..7 give
// "UNKNOWN", while empty text is read as 0 and so gives "JOIN_NETWORK".
const char* typeText(const std::string& typ) {
    static const char* const names[] = {"JOIN_NETWORK",   "ISSUE_CURRENCY", "TRANSFER_CURRENCY", "CARRY_FORWARD",
                                        "PERIOD_SUMMARY", "VOTE",           "HEART_BEAT",        "UPDATE_NAME"};
    const int n = std::atoi(typ.c_str());
    return n >= 0 && n < 8 ? names[n] : "UNKNOWN";
}

// A record's summary after its type name, from its stored fields (a block's
// "amt"/"sndkey", or a pending record's "amount"/"from_key").
std::string details(const Fields& r, bool pending, bool fullKeys) {
    // The choice of full or shortened keys covers the keys alone. The hash at the end is shortened
    // in either case.
    auto key = [fullKeys](const std::string& k) { return fullKeys ? (k.empty() ? "-" : k) : shortText(k); };
    // A pending record already carries its type as a word, while a record in a block carries a
    // number that has to be translated first. From here on both are compared by word.
    const std::string type = pending ? r["type"] : typeText(r["typ"]);
    const std::string from = r[pending ? "from_key" : "sndkey"];
    std::string out = " time " + r["time"] + " net " + r["network"] + " amt " + g(r[pending ? "amount" : "amt"]) +
                      " fee " + g(r["fee"]);
    // Asks whether the member exists, not whether it is empty, so a record with an empty nonce
    // still gets the word.
    if (r.has("nonce")) out += " nonce " + r["nonce"];
    // These two types concern one key, the sender's, so no receiver is printed for them. All other
    // types get both keys, with "-" for an empty one.
    if (type == "JOIN_NETWORK" || type == "UPDATE_NAME")
        out += " member " + key(from);
    else
        out += " from " + key(from) + " to " + key(r[pending ? "to_key" : "rcvkey"]);
    if (!r["name"].empty()) out += " name \"" + r["name"] + "\"";
    if (!r["value"].empty()) out += " value \"" + r["value"] + "\"";
    return out + " hash " + shortText(r["hash"]);
}

// ---- A ledger of this test's own ------------------------------------------------

struct Ledger {
    // Balances by public key, built from the records alone and not from any balance the node
    // reports. A key that has only joined or voted has no entry, and of() gives 0 for it.
    std::map<std::string, double> balances;
    // Counts currency issues only. Transfers and fees move value between keys and leave this
    // figure as it is.
    double issued = 0;
    std::vector<std::string> members;          // in joining order
    std::map<std::string, std::string> names;  // key -> public name

    // The chain up to and including block `stop`.
    Ledger(const std::vector<Block>& chain, std::int64_t stop) {
        // Replays the blocks in order. Types without a branch below, such as votes and heartbeats,
        // change nothing in the ledger.
        for (const Block& b : chain) {
            // The limit itself is included. A limit below the first block gives an empty ledger,
            // which expectedBalance uses for a chain of one block.
            if (b.number > stop) break;
            for (const Fields& r : b.records) {
                const int typ = std::atoi(r["typ"].c_str());
                const double amt = std::strtod(r["amt"].c_str(), nullptr);
                const double fee = std::strtod(r["fee"].c_str(), nullptr);
                if (typ == 0) {
                    // Members and names are filled together, so each key in members also has an
                    // entry in names, even if the name is empty. expectedUsers relies on this when
                    // it calls names.at().
                    members.push_back(r["sndkey"]);
                    names[r["sndkey"]] = r["name"];
                } else if (typ == 7) {
                    // The newest name wins. The key is not added to members again, so a rename
                    // does not change the user count.
                    names[r["sndkey"]] = r["name"];
                } else if (typ == 1) {
                    balances[r["rcvkey"]] += amt;
                    issued += amt;
                } else if (typ == 2) {
                    balances[r["rcvkey"]] += amt;
                    // The sender pays the amount and the fee, and the fee goes to the creator of
                    // the block, so the sum over all keys is unchanged. For 0.25 with a fee of
                    // 0.01 the three changes are +0.25, -0.26 and +0.01. When sender, receiver or
                    // creator are the same key, the changes add up on that key.
                    balances[r["sndkey"]] -= amt + fee;
                    balances[b.head["creator_key"]] += fee;
                }
            }
        }
    }
    double of(const std::string& key) const {
        // Looks up with find, as operator[] would insert an entry and is not allowed on a const
        // map.
        const auto it = balances.find(key);
        return it == balances.end() ? 0 : it->second;
    }
    std::string named(const std::string& key) const {
        const auto it = names.find(key);
        // No key gives "-", a key without a name stands alone, and a named key reads like "node_a
        // (key)".
        if (key.empty()) return "-";
        return it == names.end() || it->second.empty() ? key : it->second + " (" + key + ")";
    }
};

// ---- The views, expected ---------------------------------------------------------

std::string expectedMempool(const std::string& json) {
    // Splits at the "index" member that opens each pending record, and prints that index as the
    // API gives it rather than counting here. Keys are shown in full.
    const std::vector<Fields> records = split(json, "{\"index\":\"");
    if (records.empty()) return " Mempool is empty.\n";
    std::string out = " Mempool records: " + std::to_string(records.size()) + "\n";
    for (const Fields& r : records)
        out += "   mempool #" + r["index"] + " " + r["type"] + details(r, true, true) + "\n";
    return out;
}

std::string expectedBlockchain(const std::vector<Block>& chain) {
    // Lines are made for every record of the chain and cut down afterwards, because the total must
    // cover all records while the list shows at most the last ten.
    std::vector<std::string> lines;
    std::size_t total = 0;
    for (const Block& b : chain)
        for (std::size_t i = 0; i < b.records.size(); ++i, ++total)
            lines.push_back("   block " + std::to_string(b.number) + " #" + std::to_string(i) + " " +
                            typeText(b.records[i]["typ"]) + details(b.records[i], false, false) + "\n");
    // Removes from the front, so the newest ten stay in chain order. The size test matters: with
    // fewer than ten lines, end() - 10 would lie before the beginning.
    if (lines.size() > 10) lines.erase(lines.begin(), lines.end() - 10);
    const std::int64_t first = chain.front().number, last = chain.back().number;
    std::string out = " Last " + std::to_string(lines.size()) + " blockchain records:\n";
    for (const std::string& line : lines) out += line;
    // Connected blocks count what exists, and the span counts slots between the two ends, so gaps
    // make the span larger. Blocks 100, 101 and 103 give 3 connected blocks and a span of 3. Days
    // come from 15 seconds a slot: a span of 48 is 720 seconds and prints as 0.00833333.
    out += " Blockchain stats:\n  first block: " + std::to_string(first) +
           "\n  latest connected block: " + std::to_string(last) + "\n  latest indexed block: " + std::to_string(last) +
           "\n  connected blocks: " + std::to_string(chain.size()) + "\n  block span: " + std::to_string(last - first) +
           " slots (~" + g(static_cast<double>(last - first) * 15 / 86400) +
           " days)\n  records: " + std::to_string(total) + "\n";
    return out;
}

// Goes through the whole chain without a limit on the lines and shows keys in full, unlike the
// blockchain view. The heading appears only when there is a record, while the count line is always
// there.
std::string expectedMemberships(const std::vector<Block>& chain) {
    std::string lines;
    std::size_t count = 0;
    for (const Block& b : chain)
        for (std::size_t i = 0; i < b.records.size(); ++i)
            if (b.records[i]["typ"] == "0") {
                lines += "   block " + std::to_string(b.number) + " #" + std::to_string(i) + " JOIN_NETWORK" +
                         details(b.records[i], false, true) + "\n";
                ++count;
            }
    return (count ? " Membership records:\n" + lines : "") + " Membership count: " + std::to_string(count) + "\n";
}

// Voters are named from the ledger at the tip, so a vote cast before a rename is listed under the
// later name.
std::string expectedVotes(const std::vector<Block>& chain) {
    const Ledger tip(chain, chain.back().number);
    std::string lines;
    // Nested sorted maps, so the tallies come out ordered by vote name and then by value, whatever
    // order the votes had in the chain.
    std::map<std::string, std::map<std::string, int>> tallies;
    std::size_t count = 0;
    for (const Block& b : chain)
        for (std::size_t i = 0; i < b.records.size(); ++i) {
            const Fields& r = b.records[i];
            if (r["typ"] != "5") continue;
            lines += "  block " + std::to_string(b.number) + " #" + std::to_string(i) + " time " + r["time"] +
                     " name \"" + r["name"] + "\" value \"" + r["value"] + "\" voter " + tip.named(r["sndkey"]) +
                     " hash " + shortText(r["hash"]) + "\n";
            // Each vote record counts once. Two votes by the same key on the same name are both
            // added.
            ++tallies[r["name"]][r["value"]];
            ++count;
        }
    std::string out = (count ? " Vote records:\n" + lines : "") + " Vote count: " + std::to_string(count) + "\n";
    if (count == 0) return out;
    out += " Vote tallies:\n";
    for (const auto& byName : tallies) {
        out += "  " + byName.first + "\n";
        for (const auto& byValue : byName.second)
            out += "    " + byValue.first + ": " + std::to_string(byValue.second) + "\n";
    }
    return out;
}

// The settings of the "desktop" storage profile, which a new network gets.
const char kProfile[] = " Storage profile: desktop\n";
// Settings counted in blocks and kept as text, since they are only pasted into expected lines. The
// carry-forward period serves as the checkpoint age and the required span too.
const char kPeriod[] = "172800";
const char kRetention[] = "2102400";

// A fixed text that does not look at the chain. It holds because the test's chain is a few minutes
// old, far below the carry-forward period, so both counts are zero.
std::string expectedCarryForwards() {
    return std::string(" Carry-forward count: 0\n Accepted carry-forwards: 0\n Carry-forward reward: 1 vnl\n") +
           kProfile + " Carry-forward period: " + kPeriod + " blocks\n Carry-forward checkpoint age: " + kPeriod +
           " blocks\n Prune horizon: " + kRetention + " blocks\n";
}

std::string expectedUsers(const std::vector<Block>& chain) {
    // Members come in joining order, and both name and balance are those at the tip. This differs
    // from the balance view, which holds back the newest block.
    const Ledger tip(chain, chain.back().number);
    std::string out = "Users: \nUser count: " + std::to_string(tip.members.size()) + "\n";
    for (const std::string& key : tip.members) {
        out += "  user: " + key + " " + g(tip.of(key)) + " vnl";
        if (!tip.names.at(key).empty()) out += " name \"" + tip.names.at(key) + "\"";
        out += "\n";
    }
    return out;
}

// The balance view of key: the confirmed stop is the block before the tip.
std::string expectedBalance(const std::vector<Block>& chain, const std::string& mempool, const std::string& key) {
    // With blocks 100, 101 and 103 the stop is 101, the block before the tip and not the tip's
    // number less one. With a single block it lies one below the first, so nothing is confirmed
    // yet.
    const std::int64_t stop = chain.size() > 1 ? chain[chain.size() - 2].number : chain.front().number - 1;
    const double confirmed = Ledger(chain, stop).of(key);
    // What the tip block alone changed for this key: the ledger up to the tip less the ledger up
    // to the stop.
    double recent = Ledger(chain, chain.back().number).of(key) - confirmed;
    // Subtracting two sums of doubles can leave a tiny remainder. Without this it would count as a
    // record and print as something like 1e-17.
    if (recent < 1e-9 && recent > -1e-9) recent = 0;
    double pending = 0;
    // The tip's change counts as one record however many records of this key the block holds.
    int count = recent != 0 ? 1 : 0;
    for (const Fields& r : split(mempool, "{\"index\":\"")) {
        const bool out = r["from_key"] == key, in = r["to_key"] == key;
        if (!out && !in) continue;
        // Every pending record that names the key raises the count, a vote or a name update
        // included, but only transfers go on to change the amount.
        ++count;
        if (r["type"] != "TRANSFER_CURRENCY") continue;
        const double amt = std::strtod(r["amount"].c_str(), nullptr), fee = std::strtod(r["fee"].c_str(), nullptr);
        // For 0.25 with a fee of 0.01, sending to another key gives -0.26, sending to oneself
        // gives -0.01 because the amount comes back, and receiving gives +0.25.
        pending += out ? -(in ? fee : amt + fee) : amt;
    }
    std::string text = " Your balance: " + g(confirmed) +
                       " vnl\n Estimated balance: " + g(confirmed + recent + pending) +
                       " vnl\n Pending settlement: " + g(recent + pending) + " vnl";
    if (count > 0) text += " (" + std::to_string(count) + (count == 1 ? " record)" : " records)");
    return text + "\n Confirmed through block: " + std::to_string(stop) + "\n";
}

// The history view of the node's wallet with a filter ("", "sent",
// "received"): the entries its wallet history route reports, their record
// fields from the blocks.
std::string expectedHistory(unsigned short port, const std::vector<Block>& chain, const std::string& filter) {
    const Ledger tip(chain, chain.back().number);
    // Own transfers (SELF) belong to both filters. regex_match compares the whole word, so a
    // longer direction that merely contains one of these is not accepted.
    const std::regex sent("SELF|SENT"), received("REWARD|SELF|RECEIVED|FEE");
    std::vector<std::string> entries;
    for (const Fields& e : split(nodeApi(port, "GET", "/api/wallet/history"), "{\"direction\":\"")) {
        const std::string direction = e["direction"];
        // Carry-forward entries are left out under every filter, the empty one included. This
        // happens before the cut to 25, so they do not use up places.
        if ((filter == "sent" && !std::regex_match(direction, sent)) ||
            (filter == "received" && !std::regex_match(direction, received)) || direction == "CARRY_FORWARD")
            continue;
        // Stays empty if the entry's block is not in the chain that was read. The hash comparison
        // below then reports it, and the test goes on.
        Fields r;
        for (const Block& b : chain)
            if (std::to_string(b.number) == e["block"]) r = b.records.at(std::stoul(e["index"]));
        // Ties the two routes together: the record found by block number and index must be the one
        // the wallet history meant, otherwise time, amount and note would come from another
        // record.
        EXPECT_EQ(r["hash"], e["hash"]) << "history entry not in block " << e["block"];
        std::string line = "   " + direction + " block " + e["block"] + " #" + e["index"] + " time " + utc(r["time"]) +
                           " net " + g(e["net"]) + " vnl amt " + g(r["amt"]);
        // Unlike the record views, which print a fee of 0, this one leaves a zero fee out.
        if (std::strtod(r["fee"].c_str(), nullptr) > 0) line += " fee " + g(r["fee"]);
        if (!r["name"].empty()) line += " note \"" + r["name"] + "\"";
        line += " hash " + shortText(r["hash"]) + "\n     from: " + tip.named(e["from_key"]) +
                "\n       to: " + tip.named(e["to_key"]) + "\n";
        entries.push_back(line);
    }
    // Keeps the last 25 in the order the route gave them. The heading counts what is left after
    // the filter and this cut.
    if (entries.size() > 25) entries.erase(entries.begin(), entries.end() - 25);
    if (entries.empty()) return " No wallet history found.\n";
    std::string out =
        " Last " + std::to_string(entries.size()) + " " + (filter.empty() ? "wallet" : filter) + " history records:\n";
    for (const std::string& line : entries) out += line;
    return out;
}

// Anything but "yes" becomes "no", an empty field included, so a missing flag reads as not set.
const char* yesNo(const std::string& flag) { return flag == "yes" ? "yes" : "no"; }

// The one peer of a node's "/api/peers" that is not the node itself.
Fields peerOf(unsigned short port, const std::string& url) {
    for (const Fields& p : split(nodeApi(port, "GET", "/api/peers"), "{\"url\":\""))
        if (p["url"] == url) return p;
    // An unknown peer gives empty fields instead of an error. Callers that poll can therefore
    // compare a field at once, and simply see no match yet.
    return Fields{};
}

std::string expectedNetwork(unsigned short port, const std::vector<Block>& chain, const std::string& key,
                            const std::string& peerUrl) {
    const Fields wallet{nodeApi(port, "GET", "/api/wallet/status")};
    const Fields status{nodeApi(port, "GET", "/api/status")};
    const Fields peer = peerOf(port, peerUrl);
    const Ledger tip(chain, chain.back().number);
    double total = 0;
    // Adds up all keys, negative balances included. As fees only change hands, the total should
    // equal the issued supply and the difference line should show 0.
    for (const auto& b : tip.balances) total += b.second;
    const long offset = std::atol(wallet["network_time_offset"].c_str());
    std::string out = " Network up to date: yes\n Peer sync: " + std::string(yesNo(wallet["peer_sync"])) +
                      "\n Peer latest block: " + peer["latest_block_id"] + "\n";
    if (!peer["latest_block_hash"].empty()) out += " Peer latest hash: " + shortText(peer["latest_block_hash"]) + "\n";
    // The figures for size, pending transactions, peers and local peers are fixed, so the text
    // fits only this set-up: a small chain, one loopback peer and the transfer already in a block.
    // The test therefore asks for this view last. Leader offsets of -1 to 13 fall inside the "ok"
    // range of the clock line, whose ends of -30 and 30 are excluded.
    out +=
        " First block: " + status["first_block_id"] + "\n Latest block: " + status["latest_block_id"] +
        "\n Genesis match: " + yesNo(status["genesis_match"]) + "\n" + kProfile + " Carry-forward period: " + kPeriod +
        " blocks\n Retention target: " + kRetention + " blocks\n Network time offset: " + std::to_string(offset) +
        "s\n Clock status: " + (offset > -30 && offset < 30 ? "ok" : "check local clock") +
        "\n Block creator mode: " + (wallet["creator_mode"] == "yes" ? "on" : "off") +
        "\n Joined network: " + yesNo(wallet["joined"]) + "\n Active heartbeat: " + yesNo(wallet["active_heartbeat"]) +
        "\n Heartbeat renewal due: " + yesNo(wallet["heartbeat_renewal_due"]) +
        "\n Last heartbeat block: " + (wallet["last_heartbeat_block"] == "-1" ? "-" : wallet["last_heartbeat_block"]) +
        "\n Your balance: " + g(tip.of(key)) + " vnl\n Issued supply: " + g(tip.issued) +
        " vnl\n Ledger balance total: " + g(total) + " vnl\n Supply difference: " + g(total - tip.issued) +
        " vnl\n User count: " + std::to_string(tip.members.size()) +
        "\n Blockchain size:  0MB\n Pending transactions:  0\n Peers: 0\n Local peers: 1\n Public peer mode: " +
        (status["nat_enabled"] == "yes" ? "on" : "off") + "\n";
    return out;
}

// The peers view of a node with one peer. The contact counts are not in the
// API: they are taken from the view's own line and must show no failure.
std::string expectedPeers(unsigned short port, const std::string& peerUrl, const std::string& view) {
    const Fields p = peerOf(port, peerUrl);
    std::smatch counts;
    // The matches point into the view's own characters, so the view has to stay alive until they
    // are used below. It does, as it belongs to the caller.
    const bool found = std::regex_search(view, counts, std::regex(" successes ([0-9]+) failures ([0-9]+)\n"));
    std::string out = " Local peers: 1\n  " + peerUrl + "\n    reachable: " + yesNo(p["reachable"]) +
                      "\n    genesis match: " + yesNo(p["genesis_match"]) + "\n    protocol: " + p["protocol_version"] +
                      "\n    latest: " + p["latest_block_id"];
    if (!p["latest_block_hash"].empty()) out += " hash " + shortText(p["latest_block_hash"]);
    // If the view has no such line, the "?" makes the comparison fail. The failures are not copied
    // from the match but written as 0, so a view that shows a failure differs too.
    out += "\n    score: " + p["score"] + " successes " + (found ? counts[1].str() : "?") + " failures 0\n";
    // Zero means that no contact has succeeded yet, and then no line is expected, rather than a
    // date in 1970.
    if (p["last_success_epoch"] != "0") out += "    last success: " + utc(p["last_success_epoch"]) + "\n";
    return out;
}

// Runs a view while neither node's tip nor mempool moves, and returns it with
// the text expected from the facts read right after it. A view that differs
// from its expectation is asked again (a peer's status may change between
// the view and the read), at most three times.
std::pair<std::string, std::string> settled(NodeProcess& node, unsigned short a, unsigned short b,
                                            const std::string& input,
                                            const std::function<std::string(const std::string&)>& expected) {
    // The first value is a message paired with an empty text. If no quiet moment comes in time,
    // the caller's comparison fails and prints that message as the reason.
    std::pair<std::string, std::string> result{"(no view while the nodes stood still)", ""};
    int differing = 0;
    testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] {
        // The first reading must come before the command and the second after the expectation, so
        // that one window encloses both the view and the API reads it is compared with.
        const std::string before = moving(a, b);
        const std::string view = command(node, input);
        const std::string expect = expected(view);
        // A tip or mempool that moved makes the pair worthless, so it is thrown away and not
        // counted among the three differing tries.
        if (moving(a, b) != before) return false;
        // Stored before the decision below, so that a third mismatch hands back its real view and
        // expectation for the failure message.
        result = {view, expect};
        // A match ends the loop without touching the counter. Otherwise the counter rises, and at
        // 3 the loop ends with the difference still in place.
        return view == expect || ++differing == 3;
    });
    return result;
}

// Starts b as a console node on a pipe that follows a, on the local clock.
void startConsoleFollower(testsupport::TestNode& b, const testsupport::TestNode& a) {
    // The pipe lets command() type into the console. Each node has its own directory as HOME, and
    // TZ=UTC makes its printed times comparable with utc().
    b.process = std::make_unique<NodeProcess>(
        b.dir.path(),
        std::vector<std::string>{"--node-port", std::to_string(b.port), "--public-url", b.url, "--peer", a.url},
        NodeProcess::input::pipe,
        std::vector<std::pair<std::string, std::string>>{
            {"HOME", b.dir.path()}, {"DISPLAY", ""}, {"TZ", "UTC"}, {"VARNEL_NETWORK_TIME_OFFSET", ""}});
}

TEST(ConsoleNodes, SendBalanceHistoryPeersAndNetwork) {
    testsupport::TestNode a("varnel-console-nodes-", "a"), b("varnel-console-nodes-", "b");
    a.process = std::make_unique<NodeProcess>(
        a.dir.path(),
        std::vector<std::string>{"genesis", "consolenet", "--node-port", std::to_string(a.port), "--public-url", a.url},
        NodeProcess::input::pipe,
        std::vector<std::pair<std::string, std::string>>{
            {"HOME", a.dir.path()}, {"DISPLAY", ""}, {"TZ", "UTC"}, {"VARNEL_NETWORK_TIME_OFFSET", leaderOffset()}});
    // The builder's genesis line comes from its own thread, beside the
    // console's help: anywhere in it, or between its end and the prompt.
    const std::string genesisLine = "Creating genesis block for a new network named consolenet\n";
    // The genesis line is cut out of a copy first. Only then can the end of the help and the
    // prompt be looked for as one unbroken text, which the line might otherwise split.
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
        std::string out = testsupport::withoutBuilderWaitLines(a.process->output());
        const std::size_t at = out.find(genesisLine);
        if (at == std::string::npos) return false;
        out.erase(at, genesisLine.size());
        return contains(out, " quit                    - shutdown the application.\n\n>");
    })) << a.log();
    // B starts only once A shows its prompt, as A is the peer B is told to follow.
    startConsoleFollower(b, a);
    // Waits for the output to settle as well as for the prompt, because command() measures from
    // the output it finds and late start-up lines would end up in the first answer.
    ASSERT_TRUE(
        testsupport::waitForQuietOutput(*b.process, " quit                    - shutdown the application.\n\n>", 30000))
        << b.log();
    const std::string keyB = b.publicKey();
    // The length is used below: an address of the first 65 characters is one short and has to be
    // refused.
    ASSERT_EQ(keyB.size(), 66u);

    // The settings and record words whose answers do not depend on time.
    const std::string keyA = a.publicKey();
    ASSERT_EQ(keyA.size(), 66u);
    struct Exchange {
        std::string input, output;
    };
    // The order matters, as the fee carries over from one entry to the next: 0, then 0.01, then a
    // refused 0.2 that leaves 0.01, then back to 0 so that the later transfer costs no fee.
    // Further lines in an input answer the questions its first word asks. The refused names,
    // address and amount must leave no record, since the later views count them.
    const Exchange exchanges[] = {
        {"fee\n", " Default transaction fee: 0 vnl\n"},
        {"setfee 0.01\n", " Default transaction fee set to 0.01 vnl.\n"},
        {"setfee\n0.2\n", "Enter default transaction fee: \n\n Fee not changed. Use a number from 0 to 0.1 vnl.\n"},
        {"fee\n", " Default transaction fee: 0.01 vnl\n"},
        {"setfee 0\n", " Default transaction fee set to 0 vnl.\n"},
        {"receive\n", "Your receiving address is: " + keyA + "\n\n"},
        {"creatormode\n",
         " Block creator mode: on\n Use creatormode on to send heartbeats and create blocks, or creatormode off for a "
         "passive wallet.\n"},
        {"creatormode maybe\n", " Use creatormode on or creatormode off.\n"},
        {"join\nfree_name\n", "Enter public user name: \n\nAllready joined network. \n"},
        {"join\nx\n",
         "Enter public user name: \n\nName not accepted. Use 3-32 characters: letters, numbers, dash, or "
         "underscore.\n"},
        {"setname\nx\n",
         "Enter new public user name: \n\nName update not sent. Use 3-32 characters: letters, numbers, "
         "dash, or underscore.\n"},
        {"send\n" + keyB.substr(0, 65) + "\n1\n",
         "Enter destination address: \n\nEnter amount to send: \n\nSending 1 to user: " + keyB.substr(0, 65) +
             " \n\nInvalid destination address. Unable to send transfer request. \n"},
        {"send\n" + keyB + "\n1,5\n", "Enter destination address: \n\nEnter amount to send: \n\nSending 1,5 to user: " +
                                          keyB + " \n\nInvalid amount. Unable to send transfer request. \n"},
    };
    // EXPECT rather than ASSERT, so one wrong answer does not hide the results of the other words.
    for (const Exchange& e : exchanges) EXPECT_EQ(command(*a.process, e.input), e.output) << e.input;

    // Right after a block, so that they are still pending in the views that
    // follow: a name update, a heartbeat, a vote and a transfer (A's genesis
    // reward is spendable once a block follows it).
    const std::int64_t genesis = testsupport::latestBlockOf(a.port);
    // A new block has just begun its slot, which leaves most of the 15 seconds for the records
    // below before the next block can take them.
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(20),
                                       [&] { return testsupport::latestBlockOf(a.port) > genesis; }));
    const Exchange records[] = {
        {"setname\nnode_a\n",
         "Enter new public user name: \n\nName update queued and broadcast. The new name will show after a block "
         "includes this record.\n"},
        {"heartbeat\n", "Heartbeat queued and broadcast. Eligibility renews after a block includes this record.\n"},
        {"vote\nColour\nblue\n",
         " Vote name: \n Vote value: \nVote queued and broadcast. It will appear in votes "
         "after a block includes it.\n Name: Colour\n Value: blue\n"},
    };
    for (const Exchange& e : records) EXPECT_EQ(command(*a.process, e.input), e.output) << e.input;
    const std::string sending =
        "Enter destination address: \n\nEnter amount to send: \n\nSending 0.25 to user: " + keyB + " \n\n";
    std::string sent;
    // Repeats until the reward can be spent. The loop ends with the first accepted transfer, so
    // exactly one is expected on the chain, and the sent view is later checked for a single
    // record.
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(60),
                                       [&] {
                                           sent = command(*a.process, "send\n" + keyB + "\n0.25\n");
                                           return contains(sent, "Sent transfer request. \n");
                                       }))
        << sent << a.log();
    // Checks the accepted answer whole, where the loop looked only for its last sentence.
    EXPECT_EQ(sent, sending + "Sent transfer request. \n");

    // Every view of A, each compared whole with what the facts read right
    // after it say. The pending transfer is in the mempool until a block
    // takes it.
    const auto onA = [&](const std::string& input, const std::function<std::string(const std::string&)>& expected) {
        // Passes both ports, as a block or record arriving at either node can change what A shows.
        // The view is returned for further checks on its content: comparing it with the
        // expectation alone would also pass if both lacked the record in question.
        const auto seen = settled(*a.process, a.port, b.port, input, expected);
        EXPECT_EQ(seen.first, seen.second) << input;
        return seen.first;
    };
    std::vector<std::string> mempools;
    // Three words for one view, each held against the same expectation.
    for (const char* word : {"mempool\n", "pending\n", "printqueue\n"})
        mempools.push_back(
            onA(word, [&](const std::string&) { return expectedMempool(nodeApi(a.port, "GET", "/api/mempool")); }));
    // Looks at the first of the three views, which was taken soonest after the records were queued
    // and is the least likely to have lost them to a block.
    for (const char* kind : {" UPDATE_NAME ", " VOTE ", " TRANSFER_CURRENCY "})
        EXPECT_TRUE(contains(mempools.front(), kind)) << mempools.front();
    onA("carryforward\n", [&](const std::string&) {
        const std::vector<Block> chain = chainOf(a.port);
        return std::string(" Chain is not old enough for carry-forward yet.\n") + kProfile +
               " Required span: " + kPeriod +
               " blocks\n Current span: " + std::to_string(chain.back().number - chain.front().number) + " blocks\n";
    });

    // B's history and then its confirmed balance show it.
    std::string history, balance;
    // A plain wait without a comparison, since it is not known when the block with the transfer
    // comes. The exact comparison follows once the entry is there.
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(70),
                                       [&] {
                                           history = command(*b.process, "history\n");
                                           return contains(history, " RECEIVED block ");
                                       }))
        << history << b.log();
    // The confirmed balance leaves out the tip, so it shows the 0.25 one block later than the
    // history does. Hence this second wait, and its place after the first.
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] {
        balance = command(*b.process, "balance\n");
        return contains(balance, " Your balance: 0.25 vnl\n");
    })) << balance;
    const auto onB = [&](const std::string& input, const std::function<std::string()>& expected) {
        const auto seen = settled(*b.process, a.port, b.port, input, [&](const std::string&) { return expected(); });
        EXPECT_EQ(seen.first, seen.second) << input;
        return seen.first;
    };
    // Read again through settled(), as the copy from the wait was not tied to any facts from the
    // API.
    history = onB("history\n", [&] { return expectedHistory(b.port, chainOf(b.port), ""); });
    EXPECT_TRUE(contains(history, " RECEIVED block ")) << history;
    EXPECT_TRUE(contains(history, " net 0.25 vnl amt 0.25 ")) << history;
    // The name shows here because A's update is in a block by now, and names are taken at the tip.
    // B has never set one, so its key stands alone.
    EXPECT_TRUE(contains(history, "\n     from: node_a (" + keyA + ")\n       to: " + keyB + "\n")) << history;
    balance = onB("balance\n",
                  [&] { return expectedBalance(chainOf(b.port), nodeApi(b.port, "GET", "/api/mempool"), keyB); });
    EXPECT_TRUE(contains(balance, " Your balance: 0.25 vnl\n")) << balance;

    // A's wallet, chain and name views.
    const std::string historyA =
        onA("history\n", [&](const std::string&) { return expectedHistory(a.port, chainOf(a.port), ""); });
    EXPECT_TRUE(contains(historyA, "   SENT block ")) << historyA;
    const std::string sentA =
        onA("sent\n", [&](const std::string&) { return expectedHistory(a.port, chainOf(a.port), "sent"); });
    EXPECT_TRUE(contains(sentA, " Last 1 sent history records:\n   SENT block ")) << sentA;
    // This word prints the address before the list, so the expectation is put together from both
    // parts.
    onA("received\n", [&](const std::string&) {
        return "Your receiving address is: " + keyA + "\n\n" + expectedHistory(a.port, chainOf(a.port), "received");
    });
    onA("balance\n", [&](const std::string&) {
        return expectedBalance(chainOf(a.port), nodeApi(a.port, "GET", "/api/mempool"), keyA);
    });
    for (const char* word : {"blockchain\n", "messages\n"})
        onA(word, [&](const std::string&) { return expectedBlockchain(chainOf(a.port)); });
    for (const char* word : {"memberships\n", "members\n"})
        onA(word, [&](const std::string&) { return expectedMemberships(chainOf(a.port)); });
    onA("carryforwards\n", [&](const std::string&) { return expectedCarryForwards(); });
    const std::string votes = onA("votes\n", [&](const std::string&) { return expectedVotes(chainOf(a.port)); });
    // One vote was sent, so a count of 1 also shows that it was not recorded twice.
    EXPECT_TRUE(contains(votes, " Vote count: 1\n Vote tallies:\n  Colour\n    blue: 1\n")) << votes;
    const std::string users = onA("users\n", [&](const std::string&) { return expectedUsers(chainOf(a.port)); });
    EXPECT_TRUE(contains(users, " name \"node_a\"\n")) << users;

    // A knows B as a peer.
    std::string peers;
    // A was started without a peer, so it learns of B only from B's contact. The wait covers that
    // before the exact comparison.
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
        peers = command(*a.process, "peers\n");
        return contains(peers, "  " + b.url + "\n");
    })) << peers;
    // The one view whose expectation needs the view itself, for the success count that the API
    // does not give.
    peers = onA("peers\n", [&](const std::string& view) { return expectedPeers(a.port, b.url, view); });
    EXPECT_TRUE(contains(peers, "    reachable: yes\n    genesis match: yes\n")) << peers;
    const std::string network =
        onA("network\n", [&](const std::string&) { return expectedNetwork(a.port, chainOf(a.port), keyA, b.url); });
    EXPECT_TRUE(contains(network, " Local peers: 1\n")) << network;
    EXPECT_TRUE(contains(network, " Joined network: yes\n")) << network;

    for (testsupport::TestNode* n : {&a, &b}) {
        // Both consoles must end by themselves on this word. WIFEXITED rules out death by a
        // signal, and the status must be 0.
        n->process->send("quit\n");
        const int exit = n->process->waitExit(20000);
        EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << n->log();
    }
}

// A peer killed outright is shown as unreachable in "/api/peers" and in
// the console's peers view, on the network it was last seen on: its genesis
// match and versions stay, with the reason of the silence.
TEST(ConsoleNodes, AKilledPeerIsUnreachableOnItsLastKnownNetwork) {
    testsupport::TestNode a("varnel-console-down-", "a"), b("varnel-console-down-", "b");
    // A needs no console in this test, so it runs headless, and only B is driven through a pipe.
    a.args = {"genesis", "downnet", "--node-port", std::to_string(a.port), "--public-url", a.url, "--headless"};
    a.env = {{"HOME", a.dir.path()}, {"VARNEL_NETWORK_TIME_OFFSET", leaderOffset()}};
    a.start();
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] {
        return testsupport::latestBlockOf(a.port) > 0;
    })) << a.log();
    startConsoleFollower(b, a);
    // B must have seen A reachable and on the same network before the kill, or there would be no
    // last known state to keep.
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(40), [&] {
        const Fields p = peerOf(b.port, a.url);
        return p["reachable"] == "yes" && p["genesis_match"] == "yes";
    })) << b.log();
    // The state before the kill, kept for the comparison below.
    const Fields seen = peerOf(b.port, a.url);
    ASSERT_EQ(seen["protocol_version"], "1");

    // SIGKILL cannot be caught, so A has no chance to take leave of B. B has to find out from
    // requests that go unanswered.
    a.process->signal(SIGKILL);
    // Waits for the end of the process, so that the polling below does not start while A could
    // still answer.
    a.process->waitExit(5000);
    ASSERT_TRUE(testsupport::pollUntil(Clock::now() + std::chrono::seconds(30), [&] {
        return peerOf(b.port, a.url)["reachable"] == "no";
    })) << b.log();
    const Fields down = peerOf(b.port, a.url);
    for (const char* kept :
         {"genesis_match", "rules_compatible", "protocol_version", "consensus_rules_version", "public_key"}) {
        // Makes sure the field was there before the kill. Otherwise two missing fields would both
        // read as empty and pass as equal.
        EXPECT_TRUE(seen.has(kept)) << kept;
        EXPECT_EQ(down[kept], seen[kept]) << kept << "\n" << down.text;
    }
    EXPECT_EQ(down["genesis_match"], "yes") << down.text;

    const std::string view = command(*b.process, "peers\n");
    // Searched as one unbroken text, so the state shown must be the one directly under A's
    // address.
    EXPECT_TRUE(contains(view, "  " + a.url + "\n    reachable: no\n    genesis match: yes\n    protocol: 1\n"))
        << view;
    // Why it is silent ("empty status response" from the probe, or the reason
    // of a later request), never another network's reasons.
    EXPECT_TRUE(contains(view, "    last error: ")) << view;
    EXPECT_FALSE(contains(view, "mismatch")) << view;
    b.process->send("quit\n");
    const int exit = b.process->waitExit(20000);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << b.log();
}

}  // namespace
