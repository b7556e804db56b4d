// The files of the tree: ConstFsFile, an ordinary file held in memory and stored in the
// const partition as Base64, and ConstFsControlFile, the "/_lock" file that is never
// stored, moved or unlinked but can be written at any time.
//
// Neither class locks: every call is made with the ConstFs tree lock held. Instances are
// owned through std::shared_ptr (paths and open descriptors share them), each created
// from its concrete class, so the missing virtual destructor is never needed.
#pragma once

#include <set>
#include <string>
#include <vector>

class ConstFsFile {
public:
    enum Operation {
        Write = 0,              // write and truncate change the content
        WriteWhenReadOnly = 1,  // ... also while the tree is read-only
        Rename = 2,
        Unlink = 3,             // also when a rename replaces the path
        Serialize = 4,          // stored in the const partition
    };

    ConstFsFile();

    virtual bool isOperationAllowed(Operation operation);
    virtual int size();
    virtual void unlink();
    virtual void link();
    // Copies up to len bytes from pos; 0 at or after the end.
    virtual int read(void* buf, int len, int pos);
    // Grows the content as needed (a gap reads as zero bytes), requests a sync, returns len.
    virtual int write(const void* buf, int len, int pos);
    virtual void close();
    // Cuts or zero-extends the content and requests a sync; always 0.
    virtual int truncate(long newSize);
    // The variable value: the content in Base64.
    virtual std::string serialize();

    // A new file holding the Base64-decoded value; the caller owns it.
    static ConstFsFile* deserialize(const std::string& value);

protected:
    std::set<Operation> m_allowedOperations;
    std::vector<unsigned char> m_content;
};

class ConstFsControlFile : public ConstFsFile {
public:
    ConstFsControlFile();

    // Never called (the control file is not stored); gives the raw content.
    std::string serialize() override;

    // A new control file holding text as it is; the caller owns it.
    static ConstFsControlFile* deserialize(const std::string& text);
};
