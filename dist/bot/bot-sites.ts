// Stand-in until the bots' allowed-site matcher is written: it allows no site.
export function siteAllowed(): boolean {
  return false;
}
