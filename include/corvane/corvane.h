/* Every public header of the library proper (TLS streams stay separate). */
#ifndef CORVANE_CORVANE_H_INCLUDED_
#define CORVANE_CORVANE_H_INCLUDED_

#include "corvane/buffer.h"
#include "corvane/bufferevent.h"
#include "corvane/dns.h"
#include "corvane/event.h"
#include "corvane/http.h"
#include "corvane/listener.h"
#include "corvane/rpc.h"
#include "corvane/tag.h"
#include "corvane/thread.h"
#include "corvane/util.h"
#include "corvane/watch.h"

#endif /* CORVANE_CORVANE_H_INCLUDED_ */
