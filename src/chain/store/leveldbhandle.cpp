#include "chain/store/leveldbhandle.h"

#include <iostream>

#include <leveldb/db.h>

#include "ledger/platform.h"

namespace leveldbhandle {

leveldb::DB* openReporting(const leveldb::Options& options, const std::string& path, std::string_view lockAdvice) {
    CPlatform::getVarnelPath();
    leveldb::DB* opened = nullptr;
    const leveldb::Status status = leveldb::DB::Open(options, path, &opened);
    if (status.ok()) return opened;
    delete opened;
    const std::string text = status.ToString();
    std::string message = "Unable to open/create database '" + path + "'\n" + text + "\n";
    if (!lockAdvice.empty() && text.find("LOCK") != std::string::npos) {
        message += lockAdvice;
        message += "\n";
    }
    std::cerr << message << std::flush;
    return nullptr;
}

}  // namespace leveldbhandle
