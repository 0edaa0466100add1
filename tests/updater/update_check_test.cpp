/*
 * Checks the way from the update service's answer to the finished offer, against a local fake
 * service. fetch_update_offer judges a release by its policy, version and installer address; for
 * layered versions it goes on to a signed manifest in the installer's folder, which is verified
 * and planned against the installation. Calling run_layered_update_check directly shows the exact
 * failure code that the outer call folds into one. The last test runs a whole pass on the runtime
 * while the service holds back its answer.
 */
#include "updater/update_check.h"

#include <future>

#include "core/task_runtime.h"
#include "shell/app_context.h"
#include "shell/recording_event_sink.h"
#include "support/fake_http_server.h"
#include "updater/update_files.h"
#include "updater/updater.h"
#include "updater_fixture.h"

namespace tavolet::updater {
namespace {

using nlohmann::json;
using test_support::FakeReply;
using testing::UpdaterTest;

// Gives an empty string for success, which includes NoUpdate, so a test that needs an offer has to
// ask offer_of as well.
std::string code_of(const core::Result<UpdateCheckAnswer>& answer) {
  return answer ? std::string() : answer.error().text();
}
// The pointer leads into the answer and is valid only while that answer lives; with a temporary it
// may only be tested for null within the same expression. It is null both for a failure and for
// NoUpdate.
const UpdateOffer* offer_of(const core::Result<UpdateCheckAnswer>& answer) {
  if (!answer) return nullptr;
  auto* offered = std::get_if<OfferedRelease>(&*answer);
  return offered ? &offered->offer : nullptr;
}

TEST(UpdatePolicyTest, ReadsTheObjectOrTheArrayOfThreeAndRefusesEverythingElse) {
  struct Case {
    const char* what;
    std::string document;
    std::string code;  // empty: read
  };
  // The three accepted forms carry the same values, which lets one set of checks below serve them
  // all. The unknown key x is ignored. A repeated policy key is refused even with equal values,
  // 3.0 is refused although it equals 3, and the tagged form must have null behind its tag.
  const Case cases[] = {
      {"object", R"({"version":"1","policy":{"channel":"gitee","enforcement":"urgent","revision":3,"x":1}})",
       ""},
      {"array of three", R"({"policy":["gitee","urgent",3]})", ""},
      {"tagged enforcement", R"({"policy":{"channel":"gitee","enforcement":{"urgent":null},"revision":3}})",
       ""},
      {"no policy", R"({"version":"1"})", "update_policy_invalid"},
      {"repeated policy", R"({"policy":["gitee","urgent",3],"policy":["gitee","urgent",3]})",
       "update_policy_invalid"},
      {"capital letter", R"({"policy":{"channel":"gitee","enforcement":"Urgent","revision":3}})",
       "update_policy_invalid"},
      {"negative revision", R"({"policy":{"channel":"gitee","enforcement":"urgent","revision":-1}})",
       "update_policy_invalid"},
      {"fractional revision", R"({"policy":{"channel":"gitee","enforcement":"urgent","revision":3.0}})",
       "update_policy_invalid"},
      {"array of four", R"({"policy":["gitee","urgent",3,4]})", "update_policy_invalid"},
      {"missing revision", R"({"policy":{"channel":"gitee","enforcement":"urgent"}})",
       "update_policy_invalid"},
      {"tag with a value", R"({"policy":{"channel":"gitee","enforcement":{"urgent":1},"revision":3}})",
       "update_policy_invalid"},
  };
  for (const auto& c : cases) {
    auto policy = read_policy_envelope(c.document);
    EXPECT_EQ(policy ? std::string() : policy.error().text(), c.code) << c.what;
    if (policy) {
      EXPECT_EQ(policy->channel, "gitee") << c.what;
      EXPECT_EQ(policy->enforcement, UpdateEnforcement::urgent) << c.what;
      EXPECT_EQ(policy->revision, 3u) << c.what;
    }
  }
}

TEST(ReleaseVersionTest, OrdersAsSemanticVersions) {
  // The running version comes first and the offered one second. An equal version is accepted,
  // which the repair of a damaged installation relies on.
  EXPECT_TRUE(accept_release_version("0.2.18", "0.2.18"));
  EXPECT_TRUE(accept_release_version("0.2.18", "0.2.19"));
  EXPECT_TRUE(accept_release_version("0.2.18", "0.3.0-beta.1"));
  // A pre-release ranks below its own release, and numbers are compared as numbers: 18 is above 9,
  // and beta.11 is above beta.2 further down, where comparing text would reverse both. 0.2 fails
  // for lack of a third number.
  EXPECT_FALSE(accept_release_version("0.2.18", "0.2.18-rc.1"));
  EXPECT_FALSE(accept_release_version("0.2.18", "0.2.9"));
  EXPECT_TRUE(accept_release_version("1.0.0-alpha", "1.0.0-alpha.1"));
  EXPECT_TRUE(accept_release_version("1.0.0-alpha.beta", "1.0.0-beta"));
  EXPECT_TRUE(accept_release_version("1.0.0-beta.2", "1.0.0-beta.11"));
  EXPECT_FALSE(accept_release_version("0.2.18", "0.2"));
}

// Channels and the revision, with releases below 0.2.0 (no layered manifest) run by 0.1.5.
TEST_F(UpdaterTest, TheChannelRuleDecidesTheInstallerAddress) {
  env_.running_version = "0.1.5";
  const std::string origin = service_->origin();
  const json direct = {{"channel", "direct"}, {"enforcement", "optional"}, {"revision", 1}};
  const json gitee = {{"channel", "gitee"}, {"enforcement", "optional"}, {"revision", 1}};
  struct Case {
    const char* what;
    std::string url;
    json policy;
    std::string code;
  };
  // A gitee address needs six path segments; leaving out the tag v0.1.9 gives five. The last two
  // rows use an address that passes under the direct channel, so the unknown channel and the
  // revision of 0 are what refuses them, with the same code as a bad address.
  const Case cases[] = {
      {"direct", origin + "/d/Tavolet.AppImage", direct, ""},
      {"direct, suffix in capitals", origin + "/d/TAVOLET.APPIMAGE", direct, ""},
      {"direct, another suffix", origin + "/d/Tavolet.AppImage.zip", direct, "update_asset_origin_invalid"},
      {"direct, a query", origin + "/d/Tavolet.AppImage?x=1", direct, "update_asset_origin_invalid"},
      {"direct, a fragment", origin + "/d/Tavolet.AppImage#x", direct, "update_asset_origin_invalid"},
      {"direct, http", "http://127.0.0.1/d/Tavolet.AppImage", direct, "update_asset_origin_invalid"},
      {"direct, credentials", "https://u:p@127.0.0.1/d/Tavolet.AppImage", direct,
       "update_asset_origin_invalid"},
      {"gitee", "https://gitee.com/tavolet/pet/releases/download/v0.1.9/Tavolet.AppImage", gitee, ""},
      {"gitee, five segments", "https://gitee.com/tavolet/pet/releases/download/Tavolet.AppImage", gitee,
       "update_asset_origin_invalid"},
      {"gitee, a port", "https://gitee.com:8443/tavolet/pet/releases/download/v0.1.9/Tavolet.AppImage", gitee,
       "update_asset_origin_invalid"},
      {"gitee, another owner", "https://gitee.com/other/pet/releases/download/v0.1.9/Tavolet.AppImage", gitee,
       "update_asset_origin_invalid"},
      {"gitee, another host", "https://example.com/tavolet/pet/releases/download/v0.1.9/Tavolet.AppImage",
       gitee, "update_asset_origin_invalid"},
      {"another channel", origin + "/d/Tavolet.AppImage",
       json{{"channel", "mirror"}, {"enforcement", "optional"}, {"revision", 1}},
       "update_asset_origin_invalid"},
      {"revision 0", origin + "/d/Tavolet.AppImage",
       json{{"channel", "direct"}, {"enforcement", "optional"}, {"revision", 0}},
       "update_asset_origin_invalid"},
  };
  for (const auto& c : cases) {
    service_->set_update_release(release("0.1.9", c.url, c.policy));
    auto answer = fetch_update_offer(config_, env_, false);
    EXPECT_EQ(code_of(answer), c.code) << c.what;
    if (c.code.empty()) {
      ASSERT_TRUE(offer_of(answer)) << c.what;
      // Without a manifest there is no plan and so no size to announce.
      EXPECT_FALSE(offer_of(answer)->download_bytes) << c.what;
    }
  }
}

TEST_F(UpdaterTest, AReleaseBelowTheLayeredVersionsIsOfferedWithoutItsManifest) {
  env_.running_version = "0.1.5";
  // The null policy reads as optional, and the notes are 100 characters over the 4000 that are
  // kept.
  service_->set_update_release(release("0.1.9", installer_url("0.1.9"), nullptr, std::string(4100, 'n')));
  auto answer = fetch_update_offer(config_, env_, true);
  ASSERT_TRUE(offer_of(answer)) << code_of(answer);
  const auto json_offer = serialize_update_offer(*offer_of(answer));
  // Compared as dumped text so that key order counts too, and so that downloadBytes must be
  // present as null and not left out.
  EXPECT_EQ(json_offer.dump(), nlohmann::ordered_json({{"downloadBytes", nullptr},
                                                       {"version", "0.1.9"},
                                                       {"notes", std::string(4000, 'n')},
                                                       {"enforcement", "optional"}})
                                   .dump());
  EXPECT_EQ(manifest_fetches("0.1.9"), 0u);
  EXPECT_EQ(std::get<OfferedRelease>(*answer).release.installer_url, installer_url("0.1.9"));

  service_->set_update_release(std::nullopt);
  EXPECT_TRUE(std::holds_alternative<NoUpdate>(*fetch_update_offer(config_, env_, true)));
}

TEST_F(UpdaterTest, TheLayeredCheckAnswersItsFailuresAsOneCode) {
  // A pre-release passes the release order but not the manifest's version rule.
  service_->set_update_release(release("0.3.0-beta.1", installer_url("0.3.0-beta.1")));
  EXPECT_EQ(code_of(fetch_update_offer(config_, env_, true)), "update_layers_check_failed");
  EXPECT_EQ(run_layered_update_check(config_, env_, "0.3.0-beta.1", installer_url("0.3.0-beta.1"), true)
                .error()
                .text(),
            "update_version_invalid");

  // A manifest signed for 0.2.19 beside an offered 0.2.20.
  service_->publish_download("0.2.20/update.layers.json",
                             signed_json(manifest_json("0.2.19", "p"), "0.2.19"));
  service_->set_update_release(release("0.2.20", installer_url("0.2.20")));
  EXPECT_EQ(code_of(fetch_update_offer(config_, env_, true)), "update_layers_check_failed");
  // The signature itself is valid, so only the version it was made for gives the mismatch away.
  EXPECT_EQ(run_layered_update_check(config_, env_, "0.2.20", installer_url("0.2.20"), true).error().text(),
            "update_signed_version_mismatch");

  // No manifest at all; another key's signature.
  EXPECT_EQ(run_layered_update_check(config_, env_, "0.2.30", installer_url("0.2.30"), true).error().text(),
            "update_layers_unavailable");
  test_support::MinisignKey other;
  service_->publish_download(
      "0.2.21/update.layers.json",
      update_core::signed_manifest_to_json(other.envelope(manifest_json("0.2.21", "p"), "version:0.2.21"))
          .dump());
  EXPECT_EQ(run_layered_update_check(config_, env_, "0.2.21", installer_url("0.2.21"), true).error().text(),
            "update_signature_invalid");
}

TEST_F(UpdaterTest, ANewerReleaseIsPlannedAgainstTheInstallation) {
  // The layered check on the runtime's blocking pool, as the program runs it.
  core::TaskRuntime runtime;
  // env_ keeps a plain pointer, so the runtime has to outlive the checks made with it.
  env_.runtime = &runtime;
  service_->set_update_release(release(
      "0.2.19", publish("0.2.19"), json{{"channel", "direct"}, {"enforcement", "urgent"}, {"revision", 2}}));
  auto answer = fetch_update_offer(config_, env_, true);
  ASSERT_TRUE(offer_of(answer)) << code_of(answer);
  const auto& offer = *offer_of(answer);
  EXPECT_EQ(offer.download_bytes, 1234u);
  EXPECT_EQ(offer.enforcement, UpdateEnforcement::urgent);
  ASSERT_TRUE(offer.layered);
  EXPECT_EQ(offer.layered->manifest.version, "0.2.19");
  ASSERT_EQ(offer.layered->plan.size(), 1u);
  EXPECT_EQ(offer.layered->plan[0].changes.size(), 1u);
  EXPECT_EQ(manifest_fetches("0.2.19"), 1u);

  // A later pass that is no full check answers from the cache; a full check fetches again.
  ASSERT_TRUE(offer_of(fetch_update_offer(config_, env_, false)));
  EXPECT_EQ(manifest_fetches("0.2.19"), 1u);
  ASSERT_TRUE(offer_of(fetch_update_offer(config_, env_, true)));
  EXPECT_EQ(manifest_fetches("0.2.19"), 2u);
}

TEST_F(UpdaterTest, TheRunningVersionIsOfferedOnlyToAFullCheckWhoseplanHasWork) {
  // The offered version equals the running one and the published program matches what is
  // installed, so at first there is nothing to repair.
  service_->set_update_release(release("0.2.18", publish("0.2.18", "program 0.2.18")));
  // A later background pass: no update, and nothing fetched beyond the release request.
  EXPECT_TRUE(std::holds_alternative<NoUpdate>(*fetch_update_offer(config_, env_, false)));
  EXPECT_EQ(manifest_fetches("0.2.18"), 0u);
  // A full check against an intact installation: the plan has nothing to do.
  EXPECT_TRUE(std::holds_alternative<NoUpdate>(*fetch_update_offer(config_, env_, true)));
  EXPECT_EQ(manifest_fetches("0.2.18"), 1u);
  // A damaged installation: the repair is offered with the bytes to fetch.
  testing::write_file(install_root_ / "tavolet", "damaged");
  auto answer = fetch_update_offer(config_, env_, true);
  ASSERT_TRUE(offer_of(answer)) << code_of(answer);
  EXPECT_EQ(offer_of(answer)->download_bytes, 1234u);
}

TEST_F(UpdaterTest, AManifestOf32MiBIsReadAndOneByteMoreIsRefused) {
  const std::string envelope = signed_json(manifest_json("0.2.19", "program 0.2.19"), "0.2.19");
  // Spaces after a JSON value do not change its meaning, so the padding reaches the size limit
  // without touching the signed content. 33554432 is 32 * 1024 * 1024. One more space would still
  // parse, which leaves the size as the only cause of the refusal.
  std::string body = envelope + std::string(kMaxLayersBody - envelope.size(), ' ');
  ASSERT_EQ(body.size(), 33'554'432u);
  service_->publish_download("0.2.19/update.layers.json", body);
  EXPECT_TRUE(run_layered_update_check(config_, env_, "0.2.19", installer_url("0.2.19"), true));
  service_->publish_download("0.2.19/update.layers.json", body + " ");
  EXPECT_EQ(run_layered_update_check(config_, env_, "0.2.19", installer_url("0.2.19"), true).error().text(),
            "update_manifest_too_large");
}

TEST_F(UpdaterTest, PartAddressesFollowTheAssetRule) {
  const std::string origin = service_->origin();
  // Relative part names are resolved against the installer's address, which shares its folder with
  // the manifest, so app.zip.001 becomes /downloads/0.2.19/app.zip.001 at the service.
  const auto base = *core::Url::parse(installer_url("0.2.19"));
  struct Case {
    const char* what;
    std::string address;
    bool accepted;
  };
  // An absolute address passes on the service's own origin or under the release path of the
  // code-hosting site. The origin includes the port, and https without one means 443, so the same
  // components path is refused once and accepted once.
  const Case cases[] = {
      {"relative, beside the manifest", "app.zip.001", true},
      {"same origin", origin + "/elsewhere/app.zip.001", true},
      {"code-hosting release path", "https://gitee.com/tavolet/pet/releases/download/v1/app.zip", true},
      {"code-hosting, other path", "https://gitee.com/tavolet/pet/raw/main/app.zip", false},
      {"service components", "https://127.0.0.1/models/components/app.zip",
       false},  // other port: other origin
      {"service components path", origin + "/models/components/app.zip", true},
      {"foreign host", "https://cdn.example.com/app.zip", false},
      {"http", "http://127.0.0.1/app.zip", false},
      {"a query", "app.zip.001?x=1", false},
  };
  for (const auto& c : cases) {
    auto resolved = validate_update_asset_url(c.address, base, config_, env_);
    EXPECT_EQ(resolved.has_value(), c.accepted) << c.what;
  }
  EXPECT_EQ(validate_update_asset_url("app.zip.001", base, config_, env_)->href(),
            origin + "/downloads/0.2.19/app.zip.001");

  // A manifest naming a foreign part host is refused as a whole.
  service_->publish_download(
      "0.2.19/update.layers.json",
      signed_json(manifest_json("0.2.19", "p", "https://cdn.example.com/app.zip"), "0.2.19"));
  EXPECT_EQ(run_layered_update_check(config_, env_, "0.2.19", installer_url("0.2.19"), true).error().text(),
            "update_asset_origin_invalid");
}

TEST_F(UpdaterTest, RedirectsAreFollowedFiveTimesAndOnlyToTrustedHttpsAddresses) {
  const std::string origin = service_->origin();
  const std::string manifest = signed_json(manifest_json("0.2.19", "program 0.2.19"), "0.2.19");
  // Scripts a chain of redirects and returns an installer address in the folder where it starts;
  // the check then asks for the manifest in that folder and walks the chain. With 2 hops,
  // update.layers.json leads to r1 and r1 to last_target. Each length has its own folder, so
  // chains do not overwrite one another.
  auto redirect_chain = [&](int hops, const std::string& last_target) {
    // /downloads/<hops>/update.layers.json -> /r/1 -> ... -> /r/<hops-1> -> last_target
    const std::string base = "/downloads/hops" + std::to_string(hops) + "/";
    auto hop = [&](int i) { return i == 0 ? base + "update.layers.json" : base + "r" + std::to_string(i); };
    for (int i = 0; i < hops; ++i) {
      FakeReply reply;
      reply.status = 302;
      reply.headers = {{"Location", i + 1 == hops ? last_target : origin + hop(i + 1)}};
      service_->server().on("GET", hop(i), reply);
    }
    return origin + base + "Tavolet.AppImage";
  };
  service_->publish_download("final/update.layers.json", manifest);
  const std::string final_url = origin + "/downloads/final/update.layers.json";
  // Five redirects followed by the manifest are allowed, and a sixth is refused. The caller sees
  // an invalid manifest, not a separate code for redirects.
  EXPECT_TRUE(run_layered_update_check(config_, env_, "0.2.19", redirect_chain(5, final_url), true));
  EXPECT_EQ(
      run_layered_update_check(config_, env_, "0.2.19", redirect_chain(6, final_url), true).error().text(),
      "update_manifest_invalid");

  // The second argument is the number of the redirect, counted from 1: the same foruda address
  // passes as the fifth and fails as the sixth. The refused ones before it are first redirects, so
  // the count cannot be the cause.
  const auto reference = *core::Url::parse(origin + "/downloads/x");
  EXPECT_FALSE(follow_update_redirect(*core::Url::parse("http://127.0.0.1/x"), 1, reference, env_));
  EXPECT_FALSE(follow_update_redirect(*core::Url::parse("https://cdn.example.com/x"), 1, reference, env_));
  EXPECT_FALSE(follow_update_redirect(*core::Url::parse("https://u@gitee.com/x"), 1, reference, env_));
  EXPECT_TRUE(follow_update_redirect(*core::Url::parse("https://foruda.gitee.com/x"), 5, reference, env_));
  EXPECT_FALSE(follow_update_redirect(*core::Url::parse("https://foruda.gitee.com/x"), 6, reference, env_));
  EXPECT_EQ(
      run_layered_update_check(config_, env_, "0.2.19", redirect_chain(1, "https://cdn.example.com/m"), true)
          .error()
          .text(),
      "update_manifest_invalid");
}

}  // namespace
}  // namespace tavolet::updater

namespace tavolet::updater {
namespace {

// The pass in its state: while the service holds its answer the status reads as checking, and the runtime's
// timers go on, since the pass waits on the blocking pool.
TEST_F(UpdaterTest, WhileTheServiceHoldsItsAnswerTheStatusShowsTheCheckAndTimersStillFire) {
  core::TaskRuntime runtime;
  env_.runtime = &runtime;
  shell::AppServices services;
  services.events = std::make_shared<shell::RecordingEventSink>();
  shell::AppContext app(services);
  auto state = std::make_shared<UpdateState>();
  state->config = config_;
  state->environment = env_;
  // run_update_check is given only the app, so the state has to be registered there before the
  // pass starts.
  app.manage(state);

  // asked tells the test that the request has arrived, and answer lets the service reply. A
  // promise can be set only once, so a second request in this test would throw in the handler.
  std::promise<void> asked, answer;
  auto answered = answer.get_future().share();
  service_->script("GET", "/api/v1/updates/latest", [&](const test_support::RecordedRequest&) {
    asked.set_value();
    answered.wait();
    return FakeReply::json(200, release("0.1.9", installer_url("0.1.9")).dump());
  });
  env_.running_version = "0.1.5";
  // The state got its environment before this change, so the version is set there too, and before
  // the pass starts to read it.
  state->environment.running_version = "0.1.5";
  auto pass = runtime.spawn_blocking([&] { return run_update_check(app, true); });
  // Without this wait the status could be read before the request was even sent, and the test
  // would prove nothing.
  asked.get_future().wait();
  // The pass is still held up here, so this call can return only if the pass keeps no lock that it
  // needs while waiting for the service.
  auto status = get_update_status(*state);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["checked"], false);
  EXPECT_TRUE((*status)["pending"].is_null());
  std::promise<void> fired;
  // The timer needs 1 ms; the 10 seconds are only a bound that turns a blocked timer into a
  // failure instead of a hang.
  runtime.after(std::chrono::milliseconds(1), [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Has to come before the wait on the pass, which would otherwise not end.
  answer.set_value();
  auto offer = pass.wait();
  // Three layers are opened in turn: the task's outcome, the check's result and the offer, which
  // may be absent. Each is tested before the next is dereferenced.
  ASSERT_TRUE(offer && *offer && **offer) << (offer && *offer ? "" : "no offer");
  EXPECT_EQ((***offer).version, "0.1.9");
  EXPECT_EQ((*get_update_status(*state))["pending"]["version"], "0.1.9");
  // The pass and the timer refer to locals of this test, while runtime, declared first, is
  // destroyed last. Stopping it here ends its work while those locals still exist.
  runtime.shutdown();
}

}  // namespace
}  // namespace tavolet::updater
