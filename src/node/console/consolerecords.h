// The console's record commands: "join", "setname", "heartbeat", "send",
// "vote" and "carryforward" build a record from the session's key pair,
// sign it, queue it in the mempool and gossip it to the peers; and the
// settings commands "creatormode", "fee" and "setfee". Every prompt's answer
// comes from the session's console input; every line goes to out.
#pragma once

#include <ostream>
#include <string>

#include "ledger/functions.h"
#include "node/console/cli.h"

namespace consolerecords {

void join(std::ostream& out, CCLI::session& s);
void setName(std::ostream& out, CCLI::session& s);
void heartbeat(std::ostream& out, CCLI::session& s);
void send(std::ostream& out, CCLI::session& s);
void vote(std::ostream& out, CCLI::session& s);
void carryForward(std::ostream& out, CCLI::session& s);
// line: the whole command line; its argument is the rest after the word.
void creatorMode(std::ostream& out, const std::string& line);
void fee(std::ostream& out);
void setFee(std::ostream& out, CCLI::session& s, const std::string& line);

namespace detail {

// Queues a record the console made and hands it to the gossip queue for
// the peers (CRecordSubmission::submit). A refusal prints " Record not
// sent: " and the reason; false. An expired heartbeat counts as sent.
bool queueAndBroadcastRecord(std::ostream& out, const CFunctions::record_structure& record);
// "on", "yes", "true", "1" give true and "off", "no", "false", "0" false,
// in any case; anything else is refused and flag is left as it was.
bool parseOnOffValue(const std::string& text, bool& flag);
// Sets creator_mode in "varnel.conf" and saves the file; the save's result.
bool setBlockCreatorMode(bool on);

}  // namespace detail

}  // namespace consolerecords
