# Homebrew formula for a vesk release. packaging/release-tarball.sh makes the
# tarball and fills in url and sha256 once the tarball is published.
class Vesk < Formula
  desc "Shared local development environment for Docker Compose projects"
  homepage "https://vesk.invalid/"
  url "https://vesk.invalid/releases/vesk-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "MIT"

  depends_on "boost" => :build
  depends_on "cmake" => :build
  depends_on "fmt" => :build
  depends_on "nlohmann-json" => :build
  depends_on "pkgconf" => :build
  depends_on "argon2"
  # curl, openssl@3 and libpq are opened on first use rather than linked,
  # under the names given below.
  depends_on "curl"
  depends_on "libpq"
  depends_on "openssl@3"
  depends_on "pugixml"
  depends_on "yaml-cpp"

  def install
    # The stable opt paths, which survive upgrades of these formulae.
    args = %W[
      -DVESK_VERSION=#{version}
      -DVESK_BUILD_TESTS=OFF
      -DVESK_INSTALL_COMPLETIONS=OFF
      -DVESK_LIBCURL_NAME=#{Formula["curl"].opt_lib}/#{shared_library("libcurl", 4)}
      -DVESK_LIBCRYPTO_NAME=#{Formula["openssl@3"].opt_lib}/#{shared_library("libcrypto", 3)}
      -DVESK_LIBPQ_NAME=#{Formula["libpq"].opt_lib}/#{shared_library("libpq", 5)}
    ]
    system "cmake", "-S", ".", "-B", "build", *args, *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
    # Where Homebrew's shells look for them (bash's in etc/bash_completion.d).
    generate_completions_from_executable(bin/"vesk", "completion")
  end

  def caveats
    <<~EOS
      vesk runs its shared stack and your projects through Docker: it needs a
      running Docker engine and the docker command with the Compose plugin,
      version 2.29 or later.
    EOS
  end

  test do
    ENV["HOME"] = testpath
    ENV["VESK_HOME"] = testpath/"vesk"
    assert_match version.to_s, shell_output("#{bin}/vesk version")
    assert_path_exists bash_completion/"vesk"
    assert_path_exists zsh_completion/"_vesk"
    assert_path_exists fish_completion/"vesk.fish"

    # Each library the program opens on first use really loads. The home
    # is written first (files only; no engine needed).
    shell_output("#{bin}/vesk install")
    # libcrypto: a named Docker context is looked up by its name's SHA-256.
    output = shell_output("DOCKER_CONTEXT=nosuch #{bin}/vesk status 2>&1", 1)
    assert_match Digest::SHA256.hexdigest("nosuch"), output
    # libcurl: the engine is asked, and the closed port refuses.
    output = shell_output("DOCKER_HOST=tcp://127.0.0.1:1 #{bin}/vesk status 2>&1", 1)
    assert_match "Cannot connect to the Docker daemon", output
    # libpq: a connection is attempted (to a closed port) and libpq's own
    # message tells why it failed, rather than the library not loading.
    output = shell_output("VESK_TEST_POSTGRES_PORT=1 #{bin}/vesk db create brewtest 2>&1", 1)
    refute_match "loading libpq", output
    assert_match "port 1 failed", output
  end
end
