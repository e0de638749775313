#pragma once
// Stand-in until the real manager of the local NetEase API service lands: it starts no process,
// so stopping only counts the request. The real module replaces this file and keeps the names.
namespace corvalen::ui {

class LocalApiService {
 public:
  virtual ~LocalApiService() = default;
  virtual void stop() { ++stops_; }
  int stops() const { return stops_; }

 private:
  int stops_ = 0;
};

}  // namespace corvalen::ui
