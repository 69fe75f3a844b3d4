/*
 * Defines the provider's constructor, which passes the parent on to QObject.
 */
#include "playback/source_provider.h"

namespace cvd {

SourceProvider::SourceProvider(QObject* parent) : QObject(parent) {}

}  // namespace cvd
