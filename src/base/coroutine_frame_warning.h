// g++ 12 reports each coroutine frame of a file as freed by a mismatched operator delete: the frame comes from
// Boost.Asio's awaitable frame operator new (its recycling allocator, aligned_alloc underneath) and goes back
// through that same class's operator delete. A false report; the files where g++ makes it wrap their code in
// these two lines, so it is silenced there only.
#pragma once

#define BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END _Pragma("GCC diagnostic pop")
