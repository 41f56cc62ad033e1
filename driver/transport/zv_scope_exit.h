// Runs a callable when the scope ends, on every path out of it.
#pragma once
#include <utility>

template <class F>
class zv_scope_exit {
public:
    explicit zv_scope_exit(F f) : f_(std::move(f)) {}
    ~zv_scope_exit() { f_(); }
    zv_scope_exit(const zv_scope_exit&) = delete;
    zv_scope_exit& operator=(const zv_scope_exit&) = delete;

private:
    F f_;
};
