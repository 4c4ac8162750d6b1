// The flags of the websocket session handler: metrics, service endpoints,
// contact grammars, time-outs and the handler's settings. Defined in
// pellquist_flags.cc, which the directory's library links whole.
#ifndef SERVER_PELLQUIST_PELLQUIST_FLAGS_H_
#define SERVER_PELLQUIST_PELLQUIST_FLAGS_H_

#include <string>

#include "base/flags_lite.h"

DECLARE_string(metric_group);
DECLARE_int32(offline_decoding_batch_size);
DECLARE_string(marlo_url);
DECLARE_int32(normal_latency_threshold);
DECLARE_string(user_info_url);
DECLARE_string(model_cache_url);
DECLARE_int32(local_user_contact_max_duration);
DECLARE_bool(use_contact);
DECLARE_string(id_field);
DECLARE_int32(user_info_retry_times);
DECLARE_int32(user_info_timeout);
DECLARE_bool(enable_latency_metrics_log);
DECLARE_int32(maximum_contacts_number);
DECLARE_int32(maximum_contact_length);
DECLARE_int32(default_remote_timeout);
DECLARE_int32(streaming_timeout);
DECLARE_int32(latency_metrics_rate);
DECLARE_bool(enable_query_checker);
DECLARE_string(query_checker_url);
DECLARE_int32(large_end_silence_threshold);

// Settings the handler compares client values with; empty matches nothing.
DECLARE_string(batch_size_partners);
DECLARE_string(ios_sdk_source);
DECLARE_string(blank_wake_phrase);
DECLARE_string(blank_wake_phrase_appkeys);

#endif  // SERVER_PELLQUIST_PELLQUIST_FLAGS_H_
