/*
 * Defines the process-wide flags that pellquist_flags.h declares, each with its default and the
 * help text shown in the program's usage output. Code that includes the header works on the FLAGS_
 * variables directly, so a value assigned at run time is seen by the whole process. The table in
 * pellquist_flags_test.cc repeats each type, default and help text, so a change here needs the
 * same change there.
 */
#include "server/pellquist/pellquist_flags.h"

DEFINE_string(metric_group, "kVoiceSearch", "server group for metrics data");
DEFINE_int32(offline_decoding_batch_size, 1000, "");
DEFINE_string(marlo_url, "http://localhost/speeches?detail=true",
              "marlo url to find recorded wav audio");
DEFINE_int32(normal_latency_threshold, 3000,
             "if latency exceeds this threshold, dump message info for debug");
DEFINE_string(user_info_url, "http://localhost/user_info",
              "url to get user info");
DEFINE_string(model_cache_url, "http://localhost", "url to get cached model");
DEFINE_int32(local_user_contact_max_duration, 3600,
             "max duration in seconds");
DEFINE_bool(use_contact, false, "whether use contact");
DEFINE_string(id_field, "user_info_id", "field name for id");
DEFINE_int32(user_info_retry_times, 2, "retry when http response is not 200");
// In milliseconds, unlike the two time-outs further down, which are in seconds.
DEFINE_int32(user_info_timeout, 300,
             "timeout in ms for user_info http service");
DEFINE_bool(enable_latency_metrics_log, true,
            "switch to turn on/off latency metrics log");
DEFINE_int32(maximum_contacts_number, 5000,
             "maximum contacts sent to grammar compiler");
DEFINE_int32(maximum_contact_length, 30, "maxmium contact length");
DEFINE_int32(default_remote_timeout, 12,
             "timeout value in seconds to prevent endless waiting");
// Seconds hold only while the handler's time-out unit is 1.0; a test that sets the flag to 1 and
// the unit to 0.2 gets 200 ms.
DEFINE_int32(streaming_timeout, 5,
             "timeout value in seconds to prevent endless waiting");
DEFINE_int32(latency_metrics_rate, 10,
             "what percentage of requests kept for metrics, by default 10%");
DEFINE_bool(enable_query_checker, true,
            "If true, try to correct query when downstream is controller.");
DEFINE_string(query_checker_url, "http://localhost/spell_check", "");
DEFINE_int32(large_end_silence_threshold, 4000, "in ms");

DEFINE_string(batch_size_partners, "",
              "comma-separated partner ids decoded with "
              "offline_decoding_batch_size");
DEFINE_string(ios_sdk_source, "",
              "the \"source\" value sent by the streaming iOS SDK");
// Works as a pair with blank_wake_phrase_appkeys: with either left empty, nothing is blanked.
DEFINE_string(blank_wake_phrase, "",
              "final text replaced by the empty text for the appkeys of "
              "blank_wake_phrase_appkeys");
DEFINE_string(blank_wake_phrase_appkeys, "",
              "comma-separated appkeys for which blank_wake_phrase is blanked");
