// Test support: a guard that copies a global record (engineOptions, testSeams, ...) when it
// is made and puts the copy back when it goes, whatever the case changed in between.
#pragma once

template <class Record>
class RecordGuard {
 public:
  explicit RecordGuard(Record& live) : live(live), saved(live) {}
  ~RecordGuard() { live = saved; }
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;
  // The record as it is now (after a fixture's set-up) becomes the one put back.
  void retake() { saved = live; }

 private:
  Record& live;
  Record saved;
};
