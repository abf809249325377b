// What a module needs to keep state for the whole process beside Python objects: a lock held for a
// C++ scope, a dict read without a C++ throw for a missing key, a name imported when it is there.
#pragma once

#include "orv/orv.hpp"

namespace orv {

// `from module import name`, or a null object when the import or the read fails with an error of
// the Exception family (cleared); any other error is thrown
py::object import_attr_or_null(const char* module, const char* name);

// d.get(key) for a dict d, as a null object when the key is absent; an error raised while hashing
// or comparing the key is thrown
py::object dict_get(py::handle d, py::handle key);

// `with lock:` over a C++ scope, for a threading.Lock or RLock. lock.acquire() waits with the GIL
// released and runs signal handlers meanwhile; an error it raises (a KeyboardInterrupt) is thrown
// and nothing is held. The release at the end of the scope cannot throw: its error is dropped.
// A thread ended at interpreter exit unwinds through here without the GIL: the lock is then left
// as it is (the process is ending). The lock outlives the guard.
class Locked {
  public:
    explicit Locked(py::handle lock);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    py::handle lock_;
};

}  // namespace orv
