# Installs qz for the current user, without administrator rights: the current build from the
# download area, verified against its checksums.txt and, in a signed release, by its
# Authenticode signature, as %LOCALAPPDATA%\Programs\qz\qz.exe, with that folder added to the
# user's PATH. Running it again upgrades that copy.
#   irm <server>/install.ps1 | iex
# Downloads go through the system's proxy settings (or HTTPS_PROXY where PowerShell reads it)
# and sign in to the proxy as the logged-on user. On any failure nothing is installed and an
# earlier copy stays. It runs in the caller's session through iex, so it never exits: a
# failure is thrown, which ends the script and leaves the window open.
# scripts/release-installers.sh fills in the download area's URL when it makes a release.

& {
  Set-StrictMode -Version 2
  $ErrorActionPreference = 'Stop'
  # The progress bar slows Windows PowerShell's downloads many times over.
  $ProgressPreference = 'SilentlyContinue'

  $downloadUrl = '@QZ_DOWNLOAD_URL@'
  $asset = 'qz-windows-amd64.exe'
  # Limits on what the download area can make us hold: the executable, the checksum list and
  # the version line.
  $releaseLimit = 209715200
  $listLimit = 65536
  $versionLimit = 256

  function Fail([string] $why) {
    throw ('qz install: ' + $why)
  }

  if (-not ($downloadUrl -match '^https?://')) {
    Fail "this is the installer's source; run the install.ps1 of a release instead"
  }
  if (-not [Environment]::Is64BitOperatingSystem) {
    Fail 'qz is built for 64-bit Windows only'
  }

  # Windows PowerShell 5.1 may still default to TLS 1.0.
  try {
    [Net.ServicePointManager]::SecurityProtocol =
      [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12
  } catch { }
  # A company proxy that signs users in with their Windows session gets the logged-on user's
  # credentials (Windows PowerShell's WebRequest, PowerShell 7's HttpClient).
  try { [Net.WebRequest]::DefaultWebProxy.Credentials = [Net.CredentialCache]::DefaultNetworkCredentials } catch { }
  try { [Net.Http.HttpClient]::DefaultProxy.Credentials = [Net.CredentialCache]::DefaultNetworkCredentials } catch { }

  $localAppData = [Environment]::GetFolderPath('LocalApplicationData')
  if (-not $localAppData) { Fail 'this account has no local application data folder' }
  $dir = Join-Path $localAppData 'Programs\qz'
  $target = Join-Path $dir 'qz.exe'
  $old = $target + '.old'

  # The HTTP status of a failed request, 0 when there was no answer.
  function StatusOf($err) {
    try { return [int] $err.Exception.Response.StatusCode } catch { return 0 }
  }

  # Downloads one file of the download area into path; a failure names the URL.
  function Get-ReleaseFile([string] $name, [string] $path, [long] $limit) {
    $url = $downloadUrl + '/' + $name
    try {
      Invoke-WebRequest -Uri $url -OutFile $path -UseBasicParsing
    } catch {
      Fail ('could not download {0}: {1}' -f $url, $_.Exception.Message)
    }
    if ((Get-Item -LiteralPath $path).Length -gt $limit) {
      Fail ('{0} is larger than {1} bytes' -f $url, $limit)
    }
  }

  # A release without an UNSIGNED file is signed; any answer but 200 or 404 stops the install.
  function Test-SignedRelease {
    $url = $downloadUrl + '/UNSIGNED'
    try {
      $null = Invoke-WebRequest -Uri $url -UseBasicParsing
      return $false
    } catch {
      if ((StatusOf $_) -eq 404) { return $true }
      Fail ('could not download {0}: {1}' -f $url, $_.Exception.Message)
    }
  }

  # The first entry of sha256sum's text form that names asset: digest, white space, name.
  function Get-ListedDigest([string] $list) {
    foreach ($line in ($list -split "`n")) {
      $fields = @($line.Trim() -split '\s+')
      if ($fields.Count -eq 2 -and $fields[1] -ceq $asset -and $fields[0].Length -eq 64) {
        return $fields[0]
      }
    }
    return $null
  }

  # Work files live beside the target, so that installing is a rename in one folder.
  $madeDir = -not (Test-Path -LiteralPath $dir -PathType Container)
  try {
    $null = New-Item -ItemType Directory -Force -Path $dir
  } catch {
    Fail ('cannot create {0}: {1}' -f $dir, $_.Exception.Message)
  }
  $stamp = [Guid]::NewGuid().ToString('N')
  $versionFile = Join-Path $dir ('.qz-install-{0}.version' -f $stamp)
  $listFile = Join-Path $dir ('.qz-install-{0}.txt' -f $stamp)
  $download = Join-Path $dir ('.qz-install-{0}.exe' -f $stamp)
  $installed = $false
  try {
    Get-ReleaseFile 'VERSION' $versionFile $versionLimit
    $version = ([IO.File]::ReadAllText($versionFile)).Trim()
    if ($version -notmatch '^[A-Za-z0-9._+-]+$') {
      Fail ('{0}/VERSION does not hold a version' -f $downloadUrl)
    }
    Get-ReleaseFile 'checksums.txt' $listFile $listLimit
    $expected = Get-ListedDigest ([IO.File]::ReadAllText($listFile))
    if (-not $expected) {
      Fail ('no checksum listed for {0} in {1}/checksums.txt' -f $asset, $downloadUrl)
    }
    if ($expected -cnotmatch '^[0-9a-f]{64}$') {
      Fail ('the checksum listed for {0} is not in lower-case hexadecimal. Nothing was installed' -f $asset)
    }
    $signed = Test-SignedRelease

    Write-Host ('Downloading qz {0} ({1})' -f $version, $asset)
    Get-ReleaseFile $asset $download $releaseLimit
    $actual = (Get-FileHash -LiteralPath $download -Algorithm SHA256).Hash.ToLowerInvariant()
    if ($actual -cne $expected) {
      Fail ('checksum mismatch for {0}: expected {1}, got {2}. Nothing was installed' -f $asset, $expected, $actual)
    }
    if ($signed) {
      $signature = Get-AuthenticodeSignature -LiteralPath $download
      if ($signature.Status -ne 'Valid') {
        Fail ('the signature of {0} is not valid ({1}: {2}). Nothing was installed' -f $asset, $signature.Status, $signature.StatusMessage)
      }
      Write-Host ('Signed by {0}' -f $signature.SignerCertificate.Subject)
    } else {
      Write-Warning ('{0} of this release is not signed: a build for testing, not for users' -f $asset)
    }

    # A running qz.exe cannot be overwritten, but it can be renamed: the earlier copy steps
    # aside to qz.exe.old and comes back if the new one cannot take its place.
    if (Test-Path -LiteralPath $old) { Remove-Item -LiteralPath $old -Force -ErrorAction SilentlyContinue }
    $hadCopy = Test-Path -LiteralPath $target
    try {
      if ($hadCopy) { [IO.File]::Move($target, $old) }
      [IO.File]::Move($download, $target)
    } catch {
      $why = $_.Exception.Message
      if ($hadCopy -and -not (Test-Path -LiteralPath $target)) {
        try { [IO.File]::Move($old, $target) } catch { }
      }
      Fail ('cannot replace {0}: {1}' -f $target, $why)
    }
    $installed = $true
    if ($hadCopy) { Remove-Item -LiteralPath $old -Force -ErrorAction SilentlyContinue }
  } finally {
    Remove-Item -LiteralPath $versionFile, $listFile, $download -Force -ErrorAction SilentlyContinue
    # Only an empty folder goes: Delete refuses one with anything left in it.
    if ($madeDir -and -not $installed) {
      try { [IO.Directory]::Delete($dir) } catch { }
    }
  }
  Write-Host ('Installed qz {0} at {1}' -f $version, $target)

  # The user's PATH, read and written as stored, so that entries such as %USERPROFILE%\bin
  # stay unexpanded.
  $key = [Microsoft.Win32.Registry]::CurrentUser.CreateSubKey('Environment')
  try {
    $userPath = [string] $key.GetValue('Path', '', [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)
    $entries = @($userPath -split ';' | Where-Object { $_ -ne '' })
    $present = @($entries | Where-Object { [Environment]::ExpandEnvironmentVariables($_).TrimEnd('\') -eq $dir }).Count -gt 0
    if (-not $present) {
      $key.SetValue('Path', (($entries + $dir) -join ';'), [Microsoft.Win32.RegistryValueKind]::ExpandString)
      # Setting a variable through .NET tells running programs, Explorer among them, that the
      # environment changed, so new windows see the new PATH.
      [Environment]::SetEnvironmentVariable('QZ_INSTALL_PATH_CHANGED', '1', 'User')
      [Environment]::SetEnvironmentVariable('QZ_INSTALL_PATH_CHANGED', $null, 'User')
      Write-Host ('Added {0} to your PATH; new terminals will find qz.' -f $dir)
    }
  } finally {
    $key.Close()
  }
  if (-not (@($env:Path -split ';' | Where-Object { $_.TrimEnd('\') -eq $dir }).Count -gt 0)) {
    $env:Path = $env:Path.TrimEnd(';') + ';' + $dir
  }
  Write-Host 'Run: qz login'
}
