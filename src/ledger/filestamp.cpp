/*
 * Takes a snapshot of a file's identity, size and times with one stat, and decides whether an
 * earlier read still stands. A reader takes a stamp, reads, passes the stamp to set, and later
 * asks holds with a fresh one.
 */
#include "ledger/filestamp.h"

#include <algorithm>

#include <sys/stat.h>

namespace {

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// How long after a file's last change a read of it counts as settled.
constexpr std::time_t kSettleSeconds = 2;

}  // namespace

CFileStamp CFileStamp::of(const std::string& path) {
    CFileStamp stamp;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return stamp;
    stamp.exists_ = true;
    stamp.device_ = st.st_dev;
    stamp.inode_ = st.st_ino;
    stamp.size_ = st.st_size;
    stamp.modified_ = st.st_mtim;
    stamp.changed_ = st.st_ctim;
    return stamp;
}

bool CFileStamp::operator==(const CFileStamp& other) const {
    if (exists_ != other.exists_) return false;
    // The other fields count only when both files exist.
    return !exists_ || (device_ == other.device_ && inode_ == other.inode_ && size_ == other.size_ &&
                        sameTime(modified_, other.modified_) && sameTime(changed_, other.changed_));
}

std::time_t CFileStamp::lastChange() const { return std::max(modified_.tv_sec, changed_.tv_sec); }

void CFileReadMark::set(const CFileStamp& stamp) {
    stamp_ = stamp;
    clock_gettime(CLOCK_REALTIME, &readAt_);
    set_ = true;
}

bool CFileReadMark::holds(const CFileStamp& current) const {
    if (!set_ || current != stamp_) return false;
    // With a last change at second 100, a read at 101 does not hold and one at 102 does.
    return !stamp_.exists() || readAt_.tv_sec - stamp_.lastChange() >= kSettleSeconds;
}
