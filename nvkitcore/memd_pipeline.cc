#include "nvkitcore/memd_pipeline.h"

#include <fmt/format.h>

#include "nvkitcore/errors.h"
#include "nvkitcore/logging.h"

namespace nvkitcore {

using backup::utils::Error;

namespace {

// Adds a close error to `errors`, a MultiError member by member.
void CollectError(const Error& err, std::vector<Error>& errors) {
  if (!err) return;
  if (const auto* multi = err.As<MultiError>()) {
    for (const Error& member : multi->Errors()) errors.push_back(member);
    return;
  }
  errors.push_back(err);
}

Error CombineErrors(std::vector<Error> errors) {
  if (errors.empty()) return {};
  if (errors.size() == 1) return errors.front();
  return NewMultiError(std::move(errors));
}

}  // namespace

std::shared_ptr<MemdPipeline> MemdPipeline::New(std::string address, MemdGetClientFn get_client,
                                                int max_items, int max_clients) {
  return std::shared_ptr<MemdPipeline>(
      new MemdPipeline(std::move(address), std::move(get_client), max_items, max_clients));
}

MemdPipeline::MemdPipeline(std::string address, MemdGetClientFn get_client, int max_items,
                           int max_clients)
    : address_(std::move(address)),
      get_client_fn_(std::move(get_client)),
      max_items_(max_items),
      queue_(MemdOpQueue::New()),
      max_clients_(max_clients) {}

Error MemdPipeline::Push(const std::shared_ptr<MemdQRequest>& request, int capacity) {
  Error err = queue_->Push(request, capacity);
  if (err == ErrOpQueueClosed()) return ErrPipelineClosed();
  if (err == ErrOpQueueFull()) return ErrPipelineFull();
  return err;
}

Error MemdPipeline::SendRequest(const std::shared_ptr<MemdQRequest>& request) {
  return Push(request, max_items_);
}

Error MemdPipeline::RequeueRequest(const std::shared_ptr<MemdQRequest>& request) {
  return Push(request, 0);
}

std::size_t MemdPipeline::NumClients() const {
  std::lock_guard lock(clients_lock_);
  return clients_.size();
}

void MemdPipeline::StartClients() {
  std::lock_guard lock(clients_lock_);
  while (static_cast<int>(clients_.size()) < max_clients_) {
    clients_.push_back(MemdPipelineClient::Start(shared_from_this()));
  }
}

void MemdPipeline::Takeover(const std::shared_ptr<MemdPipeline>& old) {
  if (old->address_ != address_) {
    LogErrorf("Attempted pipeline takeover for differing address");
    if (Error err = old->Close()) LogDebugf("Failed to shutdown old pipeline ({})", err.Message());
    old->Drain([](const std::shared_ptr<MemdQRequest>& request) {
      request->TryCallback(nullptr, ErrCliInternalError());
    });
    return;
  }
  std::vector<std::shared_ptr<MemdPipelineClient>> moved;
  {
    std::lock_guard lock(old->clients_lock_);
    moved.swap(old->clients_);
  }
  {
    std::lock_guard lock(clients_lock_);
    clients_ = moved;
  }
  auto self = shared_from_this();
  for (const auto& client : moved) client->ReassignTo(self);
  old->queue_->Close();
}

Error MemdPipeline::Close() {
  std::vector<std::shared_ptr<MemdPipelineClient>> clients;
  {
    std::lock_guard lock(clients_lock_);
    clients.swap(clients_);
  }
  std::vector<Error> errors;
  for (const auto& client : clients) CollectError(client->Close(), errors);
  queue_->Close();
  return CombineErrors(std::move(errors));
}

void MemdPipeline::Drain(
    const std::function<void(const std::shared_ptr<MemdQRequest>&)>& callback) {
  queue_->Drain(callback);
}

std::string MemdPipeline::DebugString() const {
  std::string out;
  if (address_.empty()) {
    out = "Dead-Server Queue\n";
  } else {
    out = fmt::format("Address: {}\nMax Clients: {}\nNum Clients: {}\nMax Items: {}\n", address_,
                      max_clients_, NumClients(), max_items_);
  }
  out += "Op Queue:\n";
  out += ReindentLog("  ", queue_->DebugString());
  return out;
}

std::shared_ptr<MemdPipelineClient> MemdPipelineClient::Start(
    const std::shared_ptr<MemdPipeline>& parent) {
  std::shared_ptr<MemdPipelineClient> client(new MemdPipelineClient(parent));
  // The thread holds the client by address: its owner (the pipeline) closes it, which
  // joins the thread, before it lets go of it.
  client->thread_ = backup::utils::Thread("pipeline client", [raw = client.get()] { raw->Run(); });
  return client;
}

MemdPipelineClient::MemdPipelineClient(const std::shared_ptr<MemdPipeline>& parent)
    : parent_(parent), address_(parent->Address()) {}

MemdPipelineClient::~MemdPipelineClient() { Close(); }

void MemdPipelineClient::Run() {
  for (;;) {
    LogDebugf("Pipeline Client `{}/{}` preparing for new client loop", address_, Id());
    // Only the dial function is taken, never the pipeline itself: this thread must not
    // end up holding the last reference to the pipeline that owns it.
    MemdGetClientFn get_client;
    const void* parent_id = nullptr;
    {
      std::lock_guard lock(lock_);
      if (parent_) {
        get_client = parent_->get_client_fn_;
        parent_id = parent_.get();
      }
    }
    if (!get_client) {
      LogDebugf("Pipeline Client `{}/{}` is shutting down", address_, Id());
      LogDebugf("Pipeline Client `{}/{}` is now exiting", address_, Id());
      return;
    }
    LogDebugf("Pipeline Client `{}/{}` retrieving new client connection for parent {}", address_,
              Id(), parent_id);
    auto client = get_client();
    if (!client.ok()) continue;
    LogDebugf("Pipeline Client `{}/{}` starting new client loop for {}", address_, Id(),
              static_cast<const void*>(client->get()));
    IoLoop(*client);
  }
}

void MemdPipelineClient::Watch(std::shared_ptr<MemdClient> client) {
  LogDebugf("Pipeline client `{}/{}` client watcher starting...", address_, Id());
  // The reader has ended too when this returns, so closing the pipeline leaves nothing of
  // the connection running.
  client->WaitClosed();
  LogDebugf("Pipeline client `{}/{}` client died", address_, Id());
  std::shared_ptr<MemdOpConsumer> consumer;
  {
    std::lock_guard lock(lock_);
    client_.reset();
    consumer = std::move(consumer_);
    consumer_.reset();
  }
  LogDebugf("Pipeline client `{}/{}` closing consumer {}", address_, Id(),
            static_cast<const void*>(consumer.get()));
  if (consumer) consumer->Close();
}

void MemdPipelineClient::IoLoop(const std::shared_ptr<MemdClient>& client) {
  {
    std::unique_lock lock(lock_);
    if (!parent_) {
      lock.unlock();
      LogDebugf("Pipeline client ioLoop started with no parent pipeline");
      if (Error err = client->Close()) {
        LogErrorf("Failed to close client for shut down ioLoop ({})", err.Message());
      }
      return;
    }
    client_ = client;
  }
  // The I/O loop waits for the watcher by joining it: the hand-over the watcher signals.
  backup::utils::Thread watcher("pipeline watcher", [this, client] { Watch(client); });
  LogDebugf("Pipeline client `{}/{}` IO loop starting...", address_, Id());

  std::shared_ptr<MemdOpConsumer> consumer;
  std::vector<std::shared_ptr<MemdQRequest>> sent, refused;
  std::size_t last_batch = 0;
  for (;;) {
    if (!consumer) {
      LogDebugf("Pipeline client `{}/{}` fetching new consumer", address_, Id());
      std::unique_lock lock(lock_);
      if (consumer_) {
        auto stale = std::move(consumer_);
        consumer_.reset();
        lock.unlock();
        stale->Close();
        lock.lock();
      }
      if (!client_) break;
      if (!parent_) {
        lock.unlock();
        LogDebugf("Pipeline client `{}/{}` found no parent pipeline", address_, Id());
        if (Error err = client->Close()) {
          LogErrorf("Pipeline client `{}/{}` failed to shut down client socket ({})", address_,
                    Id(), err.Message());
        }
        break;
      }
      consumer = parent_->queue_->Consumer();
      consumer_ = consumer;
    }
    std::vector<std::shared_ptr<MemdQRequest>> batch;
    if (client->InFlight() >= kBusyInFlight) {
      batch = consumer->GatherBatch(kMaxBatch, kGather, kLinger);
    } else if (last_batch > 1) {
      batch = consumer->GatherBatch(kMaxBatch, kGather, kStreamLinger);
    } else {
      batch = consumer->PopBatch(kMaxBatch);
    }
    last_batch = batch.size();
    if (batch.empty()) {
      consumer.reset();
      continue;
    }
    Error err = client->SendRequests(batch, sent, refused);
    bool dead = false;
    for (const auto& request : refused) {
      // A request cancelled while it was being sent is skipped; the connection stays.
      if (request->IsCompleted()) continue;
      // Otherwise the client is closed: its connection died under us. The request never
      // left, so it waits in the queue for the next connection rather than failing with
      // this one (a reopen queued during the wind-down would otherwise fail at once).
      dead = true;
      std::shared_ptr<MemdPipeline> owner;
      {
        std::lock_guard lock(lock_);
        owner = parent_;
      }
      if (!owner || owner->RequeueRequest(request)) request->TryCallback(nullptr, ErrNetwork());
    }
    if (err) {
      LogDebugf("Pipeline client `{}/{}` encountered a socket write error: {}", address_, Id(),
                err.Message());
      if (!err.Is(ErrEndOfStream())) {
        if (Error close_err = client->Close()) {
          LogErrorf("Pipeline client `{}/{}` failed to shut down errored client socket ({})",
                    address_, Id(), close_err.Message());
        }
      }
      for (const auto& request : sent) request->TryCallback(nullptr, ErrNetwork());
      break;
    }
    if (dead) {
      if (Error close_err = client->Close()) {
        LogDebugf("Pipeline client `{}/{}` failed to shut down errored client socket ({})",
                  address_, Id(), close_err.Message());
      }
      break;
    }
    // The lists keep their room for the next batch but not its requests: the client
    // holds those waiting for answers, and one held here while the loop waits for more
    // would keep its value alive (a document of up to 20 MiB) after its answer.
    sent.clear();
    refused.clear();
  }
  LogDebugf("Pipeline client `{}/{}` waiting for client shutdown", address_, Id());
  watcher.Join();
  LogDebugf("Pipeline client `{}/{}` received client shutdown notification", address_, Id());
}

void MemdPipelineClient::ReassignTo(const std::shared_ptr<MemdPipeline>& parent) {
  std::shared_ptr<MemdOpConsumer> consumer;
  {
    std::lock_guard lock(lock_);
    parent_ = parent;
    consumer = std::move(consumer_);
    consumer_.reset();
  }
  if (consumer) consumer->Close();
}

Error MemdPipelineClient::Close() {
  LogDebugf("Pipeline Client `{}/{}` received close request", address_, Id());
  std::shared_ptr<MemdOpConsumer> consumer;
  {
    std::lock_guard lock(lock_);
    parent_.reset();
    consumer = std::move(consumer_);
    consumer_.reset();
  }
  if (consumer) consumer->Close();
  // The I/O loop shuts its connection down and waits for the watcher; then the thread ends.
  thread_.Join();
  return {};
}

}  // namespace nvkitcore
