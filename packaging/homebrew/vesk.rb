# Homebrew formula for a vesk release. packaging/release-tarball.sh makes the
# tarball and fills in url and sha256 once the tarball is published.
class Vesk < Formula
  desc "Shared local development environment for Docker Compose projects"
  homepage "https://vesk.invalid/"
  url "https://vesk.invalid/releases/vesk-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"

  depends_on "boost" => :build
  depends_on "cmake" => :build
  depends_on "fmt" => :build
  depends_on "nlohmann-json" => :build
  depends_on "pkgconf" => :build
  depends_on "argon2"
  # curl, openssl@3 and libpq are opened on first use rather than linked.
  depends_on "curl"
  depends_on "libpq"
  depends_on "openssl@3"
  depends_on "pugixml"
  depends_on "yaml-cpp"

  def install
    system "cmake", "-S", ".", "-B", "build",
                    "-DVESK_VERSION=#{version}", "-DVESK_BUILD_TESTS=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    # Installs the bash, zsh and fish completions the built program wrote.
    system "cmake", "--install", "build"
  end

  test do
    assert_match version.to_s, shell_output("#{bin}/vesk version")
    assert_path_exists zsh_completion/"_vesk"
    assert_match "__vesk_complete", shell_output("#{bin}/vesk completion bash")
  end
end
