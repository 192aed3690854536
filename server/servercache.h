// Cache requests (packet class 'C'): Abandon ('A') and Close ('C') of the
// connection's top transaction cache level.
//
// A Close commits at once and answers only when the commit is over: success
// when every file is in place, or a failure reply naming the file that could
// not be committed (its new copy stays). While the commit waits for server
// locks the connection is in PROC_WAIT_LOCK and the request runs again when
// they are granted; such a wait never times out.
//
// Results follow the dispatcher's rule: null, or a connection-ending text.
// Threads: the server's main thread only.
#ifndef VORDA_SERVER_SERVERCACHE_H
#define VORDA_SERVER_SERVERCACHE_H

namespace VordadProtocol {

struct dbp_packet;
class Process;

const char* serverProcessCachePacket(dbp_packet* request, Process* connection);

}  // namespace VordadProtocol

#endif
