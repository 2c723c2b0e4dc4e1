/*
 * Checks the format name and builds the matching sink. The lines writer needs no finish step. The
 * list writer's Finish becomes the sink's finish step, so the closing "]" is written only when the
 * export reaches the cluster-complete step.
 */
#include "backup/jsondata/json_sink.h"

#include "backup/jsondata/json_line_callbacks.h"
#include "backup/jsondata/json_list_callbacks.h"
#include "backup/jsondata/reader.h"

namespace backup::jsondata {

utils::Error CheckJsonSinkFormat(const std::string& format) {
  if (format == "lines" || format == "list") return {};
  return utils::MakeError<InvalidJsonFormatError>("`" + format + "` is not a valid format type");
}

utils::Result<std::shared_ptr<JsonSink>> CreateJsonSink(const std::string& path,
                                                        const std::string& format,
                                                        const std::string& include_key,
                                                        utils::ReadAhead read_ahead) {
  // Checked before anything else, so a bad format never creates or truncates the file.
  if (utils::Error e = CheckJsonSinkFormat(format)) return e;
  if (format == "lines") {
    // Exported lines hold JSON objects only.
    auto lines = CreateJsonLineCallbacks(path, include_key, false, std::move(read_ahead));
    if (!lines.ok()) return lines.error();
    return std::make_shared<JsonSink>(std::move(*lines));
  }
  auto list = CreateJsonListCallbacks(path, include_key, std::move(read_ahead));
  if (!list.ok()) return list.error();
  std::shared_ptr<JsonListCallbacks> callbacks = std::move(*list);
  // The lambda holds its own shared pointer, so the callbacks stay alive for the finish step as
  // long as the sink does.
  return std::make_shared<JsonSink>(callbacks, [callbacks] { return callbacks->Finish(); });
}

}  // namespace backup::jsondata
