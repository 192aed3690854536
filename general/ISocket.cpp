#include "general/ISocket.h"

ISocket::~ISocket() {}
