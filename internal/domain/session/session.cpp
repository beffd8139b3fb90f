/*
 * Holds the single definition of the error session.h declares extern.
 */
#include "internal/domain/session/session.h"

namespace kestrune::domain::session {

const errors::Error ErrInvalidSessionID = errors::New("invalid session id");

}  // namespace kestrune::domain::session
