// What identifies one state of a small file that a reader keeps parsed, and
// the one rule for when such a kept read still stands for the file.
//
// A stamp is the file's device, inode, size, modification and change times
// (or its absence), taken by one stat() that follows symbolic links. A read
// holds while the stamp stays, provided the file's last change lay two
// seconds or more before the read: timestamps are coarse, so a write in the
// same tick as the read could keep them. Until then every call reads again.
//
// The caller takes the stamp before it reads the file, so that a write
// between the two leaves the old stamp with the new text: the next call sees
// another stamp and reads again. Nothing here locks; the owner of a kept
// read guards it.
#pragma once

#include <ctime>
#include <string>

#include <sys/types.h>

class CFileStamp {
public:
    // The stamp of the file at path now; an absent stamp when stat fails.
    static CFileStamp of(const std::string& path);

    bool exists() const { return exists_; }
    // The same state of the same file (two absent stamps are the same).
    bool operator==(const CFileStamp& other) const;
    bool operator!=(const CFileStamp& other) const { return !(*this == other); }

    // The later of the modification and change times, in whole seconds.
    std::time_t lastChange() const;

private:
    bool exists_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t size_ = 0;
    timespec modified_{};
    timespec changed_{};
};

// Where a reader of a file stands: the stamp it took before its read and
// when it read. An unset mark holds for nothing.
class CFileReadMark {
public:
    // Notes a read made now of the file whose stamp, taken just before, was
    // `stamp`.
    void set(const CFileStamp& stamp);
    // True when the read noted still stands for a file whose stamp is now
    // `current`: the stamp stays and the read was made two seconds or more
    // after the file's last change (an absent file is settled).
    bool holds(const CFileStamp& current) const;
    void clear() { set_ = false; }

private:
    bool set_ = false;
    CFileStamp stamp_;
    timespec readAt_{};
};
